/*
 * Finds the free space where a folder is or would be created, climbing from the given path to the
 * nearest existing directory and measuring there.
 */
#include "platform/files/disk_space.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <system_error>

#include "platform/files/machine_root.hpp"

namespace quorvan::platform {

base::Result<DiskSpace, Win32Error> disk_free_space(const std::filesystem::path& folder) {
  if (auto fault = injected_fault("GetDiskFreeSpaceExW")) return base::fail(Win32Error{*fault});
  std::filesystem::path at = folder;
  std::error_code ec;
  while (!std::filesystem::is_directory(at, ec) && at.has_relative_path()) at = at.parent_path();
  struct statvfs space {};
  struct stat where {};
  if (::statvfs(at.c_str(), &space) != 0 || ::stat(at.c_str(), &where) != 0) {
    return base::fail(Win32Error{win32_from_errno(errno)});
  }
  // f_bavail counts blocks of f_frsize bytes open to unprivileged callers: 1,000 blocks of 4,096
  // bytes give 4,096,000.
  return DiskSpace{static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize,
                   static_cast<std::uint64_t>(where.st_dev)};
}

}  // namespace quorvan::platform
