#pragma once

// Windows paths and the volumes they lie on. The machine root stands for the system volume
// "C:\"; any other drive letter X is the folder "<root>/volumes/X". What a volume reports of
// itself (GetVolumeInformationByHandleW's file-system name, and whether its device is remote) is
// kept per drive letter in "<root>/volumes/X.volume": the file-system name on the first line and
// "remote" or "local" on the second. A volume without that record is a local NTFS volume.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/file_error.hpp"

namespace quorvan::platform {

struct VolumeFacts {
  std::string file_system_name = "NTFS";
  bool remote = false;
};

// A local absolute Windows path taken apart: its upper-case drive letter and its normal
// components ("." and repeated or trailing separators dropped). Untrusted for a path shorter
// than 4 bytes, without "X:\" at its start, with a further colon (a stream name), a ".."
// component, or a component that is not valid UTF-8.
struct WindowsPath {
  char drive = 'C';
  std::vector<std::string> components;
};
base::Result<WindowsPath, FileError> parse_local_windows_path(std::string_view path);
// Where a local absolute Windows path lies on this machine: its volume's folder and its
// components (the errors of `parse_local_windows_path` and `volume_root_folder`).
base::Result<std::filesystem::path, FileError> local_path_on_machine(std::string_view path);

// The folder standing for a drive's root ("C:\" is the machine root). Persistence when the
// machine root is not set.
base::Result<std::filesystem::path, FileError> volume_root_folder(char drive);

// The facts of the volume on `drive`: Persistence when its record cannot be read.
base::Result<VolumeFacts, FileError> volume_facts(char drive);
// Records the facts of a volume under `root` (fixtures of other file systems and remote drives).
base::Status set_volume_facts(const std::filesystem::path& root, char drive,
                              const VolumeFacts& facts);

}  // namespace quorvan::platform
