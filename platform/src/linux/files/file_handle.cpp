/*
 * Closes a held descriptor on destruction or before move assignment takes another; self-assignment
 * must not close it.
 */
#include "platform/files/file_handle.hpp"

#include <unistd.h>

namespace quorvan::platform {

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace quorvan::platform
