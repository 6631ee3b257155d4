// Open-file-description locks: owned by the open, not the process, so two opens in one process
// exclude each other as two handles do, and the lock goes when the last descriptor of the open
// is closed.

#include "platform/file_lock.hpp"

#include <fcntl.h>

#include <cerrno>

#include "platform/win32_error.hpp"

namespace quorvan::platform {

base::Result<void, std::uint32_t> lock_file_range(const FileHandle& file, std::uint64_t offset,
                                                  std::uint64_t length) {
  if (!file.valid() || length == 0) return base::fail(win32::kInvalidParameter);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(offset);
  lock.l_len = static_cast<off_t>(length);
  lock.l_pid = 0;
  if (::fcntl(file.get(), F_OFD_SETLK, &lock) == 0) return {};
  if (errno == EAGAIN || errno == EACCES) return base::fail(win32::kLockViolation);
  if (errno == EBADF) return base::fail(win32::kInvalidHandle);
  return base::fail(win32::kGenFailure);
}

}  // namespace quorvan::platform
