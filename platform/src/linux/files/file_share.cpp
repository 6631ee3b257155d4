#include "platform/files/file_share.hpp"

#include <fcntl.h>

#include <array>
#include <cerrno>

#include "platform/win32_error.hpp"

namespace quorvan::platform {
namespace {

// One byte per access an open holds, and one per access it denies, far beyond any file's data and
// any range LockFile callers take. The locks are open-file-description locks: they belong to the
// open, not the process, so two opens in one process judge each other too.
constexpr off_t kHoldsBase = 0x7FFF'FFFF'0000'0000;
constexpr off_t kDeniesBase = kHoldsBase + 8;

std::uint32_t data_access(std::uint32_t desired) {
  std::uint32_t out = 0;
  if (desired & (0x1 | 0x20)) out |= file_share::kRead;
  if (desired & (0x2 | 0x4)) out |= file_share::kWrite;
  if (desired & 0x10000) out |= file_share::kDelete;
  return out;
}

bool set_lock(int fd, short type, off_t offset) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = offset;
  lock.l_len = 1;
  for (;;) {
    if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// Whether another open holds a lock on the byte.
bool others_hold(int fd, off_t offset) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = offset;
  lock.l_len = 1;
  if (::fcntl(fd, F_OFD_GETLK, &lock) != 0) return true;
  return lock.l_type != F_UNLCK;
}

bool conflicts(int fd, std::uint32_t access, std::uint32_t share) {
  for (unsigned bit = 0; bit < 3; ++bit) {
    const std::uint32_t right = 1u << bit;
    if ((access & right) && others_hold(fd, kDeniesBase + bit)) return true;
    if (!(share & right) && others_hold(fd, kHoldsBase + bit)) return true;
  }
  return false;
}

}  // namespace

base::Result<void, std::uint32_t> claim_file_share(const FileHandle& handle,
                                                   std::uint32_t desired_access,
                                                   std::uint32_t share_mode) {
  if (!handle.valid()) return base::fail(win32::kInvalidHandle);
  const std::uint32_t access = data_access(desired_access);
  if (access == 0) return {};
  const int fd = handle.get();
  if (conflicts(fd, access, share_mode)) return base::fail(win32::kSharingViolation);
  std::array<off_t, 6> taken{};
  std::size_t count = 0;
  auto release = [&] {
    for (std::size_t i = 0; i < count; ++i) set_lock(fd, F_UNLCK, taken[i]);
  };
  for (unsigned bit = 0; bit < 3; ++bit) {
    const std::uint32_t right = 1u << bit;
    for (const off_t offset : {(access & right) ? kHoldsBase + bit : off_t{-1},
                               (share_mode & right) ? off_t{-1} : kDeniesBase + bit}) {
      if (offset < 0) continue;
      if (!set_lock(fd, F_RDLCK, offset)) {
        release();
        return base::fail(win32::kSharingViolation);
      }
      taken[count++] = offset;
    }
  }
  // An open that registered between the first look and the locks is seen now; both may step
  // back, neither is admitted against the other.
  if (conflicts(fd, access, share_mode)) {
    release();
    return base::fail(win32::kSharingViolation);
  }
  return {};
}

}  // namespace quorvan::platform
