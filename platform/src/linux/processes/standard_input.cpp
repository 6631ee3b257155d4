#include "platform/processes/standard_input.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace quorvan::platform {

namespace {

std::mutex& standard_input_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

StandardInputKind standard_input_kind() {
  struct stat status {};
  if (::fstat(STDIN_FILENO, &status) != 0) return StandardInputKind::none;
  if (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode)) return StandardInputKind::pipe;
  if (S_ISREG(status.st_mode)) return StandardInputKind::disk_file;
  if (S_ISCHR(status.st_mode)) {
    return ::isatty(STDIN_FILENO) ? StandardInputKind::console
                                  : StandardInputKind::character_device;
  }
  return StandardInputKind::other;
}

StandardInputLock::StandardInputLock() { standard_input_mutex().lock(); }

StandardInputLock::~StandardInputLock() { standard_input_mutex().unlock(); }

base::Result<std::size_t, IoError> StandardInputLock::read(std::span<std::uint8_t> buffer) {
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return base::fail(IoError::from_errno(errno));
  }
}

}  // namespace quorvan::platform
