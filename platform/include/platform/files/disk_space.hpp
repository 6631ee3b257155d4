#pragma once

// GetDiskFreeSpaceExW for a folder: the bytes its volume still lets the caller write, and which
// volume that is (two folders on one volume share its free space). A folder not made yet is
// judged by the nearest folder above it that exists.

#include <cstdint>
#include <filesystem>

#include "base/result.hpp"
#include "platform/win32_error.hpp"

namespace quorvan::platform {

struct DiskSpace {
  std::uint64_t free_to_caller = 0;
  std::uint64_t volume = 0;
};

// Fault point "GetDiskFreeSpaceExW" (its code is the call's failure).
base::Result<DiskSpace, Win32Error> disk_free_space(const std::filesystem::path& folder);

}  // namespace quorvan::platform
