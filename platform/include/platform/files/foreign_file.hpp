#pragma once

// A file another program writes and owns, such as a game's log, read by handle: it is opened for
// reading without following a symbolic link in its place, and its size and last modification are
// taken from the open handle, so what is read is the file that was judged. Nothing here checks
// its owner or mode: the file is not ours to police.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/result.hpp"
#include "platform/file_error.hpp"
#include "platform/files/file_handle.hpp"

namespace quorvan::platform {

// The user's LocalLow known folder ("AppData/LocalLow" in the profile); none without a machine
// root.
std::optional<std::filesystem::path> local_app_data_low_dir();

class ForeignFile {
 public:
  // Untrusted for a symbolic link (a name-surrogate reparse point) or anything but a plain file;
  // Persistence when the file cannot be opened or its attributes read.
  static base::Result<ForeignFile, FileError> open(const std::filesystem::path& path);

  std::uint64_t size() const { return size_; }
  std::chrono::system_clock::time_point modified() const { return modified_; }
  // When the file was made, as a Windows file time (100 ns since 1601); 0 when the file system
  // does not keep it.
  std::uint64_t created() const { return created_; }
  // At most `limit` bytes from `offset`; Persistence for a failed read.
  base::Result<std::vector<std::uint8_t>, FileError> read_at(std::uint64_t offset,
                                                             std::uint64_t limit) const;

 private:
  FileHandle handle_;
  std::uint64_t size_ = 0;
  std::chrono::system_clock::time_point modified_;
  std::uint64_t created_ = 0;
};

}  // namespace quorvan::platform
