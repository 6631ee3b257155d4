/*
 * Opens a regular file read-only, records its size and times from the open descriptor, and reads
 * ranges of it on request. The attributes are a snapshot from the open, while reads see the file
 * as it is at that moment.
 */
#include "platform/files/foreign_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files/machine_root.hpp"

namespace quorvan::platform {

std::optional<std::filesystem::path> local_app_data_low_dir() {
  auto profile = user_profile_dir();
  if (!profile) return std::nullopt;
  return *profile / "AppData" / "LocalLow";
}

base::Result<ForeignFile, FileError> ForeignFile::open(const std::filesystem::path& path) {
  // Non-blocking, so a pipe put in the file's place cannot hold the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    // O_NOFOLLOW makes a symbolic link in the last component fail with ELOOP, which sets it apart
    // from ordinary open errors.
    if (errno == ELOOP) return base::fail(FileError::Untrusted);
    return base::fail(FileError::Persistence);
  }
  ForeignFile file;
  file.handle_ = FileHandle(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::fail(FileError::Persistence);
  if (!S_ISREG(st.st_mode)) return base::fail(FileError::Untrusted);
  file.size_ = static_cast<std::uint64_t>(st.st_size);
  file.modified_ = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  // Not every file system reports a birth time; without one, or with one before 1970, created_
  // keeps its initial value.
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME) != 0 &&
      sx.stx_btime.tv_sec >= 0) {
    constexpr std::uint64_t kUnixEpochFileTime = 116444736000000000ULL;
    // Counted in 100 ns ticks: a birth time of 1 s and 250 ns adds 10,000,000 + 2.
    file.created_ = kUnixEpochFileTime + static_cast<std::uint64_t>(sx.stx_btime.tv_sec) * 10'000'000 +
                    sx.stx_btime.tv_nsec / 100;
  }
  return file;
}

// Returns fewer bytes than limit only when the file ends first: offset 95 and limit 10 on a
// 100-byte file give 5. The buffer is allocated at full limit up front, and pread leaves the
// descriptor's offset alone.
base::Result<std::vector<std::uint8_t>, FileError> ForeignFile::read_at(std::uint64_t offset,
                                                                        std::uint64_t limit) const {
  std::vector<std::uint8_t> bytes(limit);
  std::uint64_t filled = 0;
  while (filled < limit) {
    ssize_t n = ::pread(handle_.get(), bytes.data() + filled, limit - filled,
                        static_cast<off_t>(offset + filled));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(FileError::Persistence);
    }
    if (n == 0) break;
    filled += static_cast<std::uint64_t>(n);
  }
  bytes.resize(filled);
  return bytes;
}

}  // namespace quorvan::platform
