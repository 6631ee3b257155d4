#include "platform/files/store_file_io.hpp"

#include <sys/file.h>

#include <cerrno>

#include "platform/files/file_io.hpp"
#include "platform/win32_error.hpp"

namespace quorvan::platform {
namespace {
using base::fail;
}  // namespace

// Every write, cut and flush goes through the file layer, so its one fault point sees each step.
base::Result<void, FileError> append_file(const ProtectedFile& file, std::string_view bytes) {
  auto size = file.checked_size();
  if (!size) return fail(size.error());
  if (!write_file_at(file.handle(), bytes, *size)) return fail(FileError::Persistence);
  return {};
}

// The new bytes go over the old ones before the length is set, so a crash never leaves the file
// empty, and a rewrite with the bytes the file already holds changes nothing at any cut.
base::Result<void, FileError> rewrite_file(const ProtectedFile& file, std::string_view bytes) {
  auto size = file.checked_size();
  if (!size) return fail(size.error());
  if (!write_file_at(file.handle(), bytes, 0)) return fail(FileError::Persistence);
  if (!set_file_length(file.handle(), bytes.size())) return fail(FileError::Persistence);
  return {};
}

base::Result<void, FileError> replace_file(const ProtectedFile& file, std::string_view bytes) {
  auto size = file.checked_size();
  if (!size) return fail(size.error());
  if (!set_file_length(file.handle(), 0)) return fail(FileError::Persistence);
  if (!write_file_at(file.handle(), bytes, 0)) return fail(FileError::Persistence);
  return {};
}

base::Result<void, FileError> cut_file(const ProtectedFile& file, std::uint64_t length) {
  auto size = file.checked_size();
  if (!size) return fail(size.error());
  if (length > *size) return fail(FileError::Persistence);
  if (!set_file_length(file.handle(), length)) return fail(FileError::Persistence);
  return {};
}

base::Result<void, FileError> flush_file(const ProtectedFile& file) {
  if (!flush_file(file.handle())) return fail(FileError::Persistence);
  return {};
}

base::Result<std::string, FileError> read_whole_file(const ProtectedFile& file,
                                                     std::uint64_t limit) {
  auto size = file.checked_size();
  if (!size) return fail(size.error());
  if (*size > limit) return fail(FileError::Evidence);
  // Read to the size just checked: a file that grew meanwhile reads longer and is refused.
  auto bytes = file.read_from_start(*size, *size);
  if (!bytes) return fail(bytes.error());
  return std::string(bytes->begin(), bytes->end());
}

base::Result<void, std::uint32_t> lock_file(const ProtectedFile& file, bool exclusive) {
  for (;;) {
    if (::flock(file.handle().get(), (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) return {};
    if (errno == EWOULDBLOCK) return fail(win32::kSharingViolation);
    if (errno != EINTR) return fail(win32_from_errno(errno));
  }
}

}  // namespace quorvan::platform
