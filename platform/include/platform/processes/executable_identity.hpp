#pragma once

// Executable identity: Windows path texts mapped onto the machine root, file identities, fences
// that hold an executable open and notice when it is replaced or changed, the native application
// identity the packet filter keys on, and the image paths of running processes.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/executable_path.hpp"
#include "platform/files/file_handle.hpp"

namespace quorvan::platform {

inline constexpr std::uint32_t kStatusObjectNameNotFound = 0xC0000034;
inline constexpr std::uint32_t kStatusObjectPathNotFound = 0xC000003A;

// A failed file operation: a Win32 error, an NT status when `nt_status` is set, or, when
// `invalid_input` is set, a refusal of the path or the file itself with the reason as `message`.
struct FileFailure {
  std::uint32_t code = 0;
  bool nt_status = false;
  std::string message;
  bool invalid_input = false;
};

// The local volume a drive letter maps to: "\Device\HarddiskVolume<n>" and the drive's root
// folder, so that a letter mapped elsewhere since is noticed.
struct DriveVolume {
  std::string device_path;
  std::uint64_t root_device = 0;
  std::uint64_t root_inode = 0;
  friend bool operator==(const DriveVolume&, const DriveVolume&) = default;
};

// A letter whose folder is a link (a substituted or redirected drive) is no local disk volume.
base::Result<DriveVolume, FileFailure> query_drive_device_path(char drive_letter);

// "X:\a\b" lies at <root>/X/a/b and "\\server\share\a" at <root>/UNC/server/share/a; none for any
// other text or without a machine root.
std::optional<std::filesystem::path> host_path_of(std::string_view windows_path);

// The Windows text of a host path under the machine root; none outside it.
std::optional<std::string> windows_path_of(const std::filesystem::path& host_path);

// What identifies one game file between checks: the file itself and its size and times.
struct GameFileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;

  friend bool operator==(const GameFileIdentity&, const GameFileIdentity&) = default;
};

// Checks the path's form and the drive's volume (a local one, "local disk volume required", whose
// recorded file system is NTFS: "local NTFS executable required", or "unknown filesystem" for a
// name of 32 or more UTF-16 units), then walks it from the drive's root one folder at a time
// without following any link, and reads the identity of a file with one name only.
base::Result<GameFileIdentity, FileFailure> open_game_file_identity(std::string_view windows_path);

struct FenceState {
  std::mutex lock;
  bool lost = false;     // the path no longer names the fenced file
  bool changed = false;  // the fenced file's content or metadata changed
  // The fence's one authority, stored once and never replaced: a weak reference to the watcher
  // and what the fence tells it, once, when it first sees its file lost or changed (false: the
  // file changed; true: its revoke bound elapsed), outside the lock.
  bool watcher_registered = false;
  std::weak_ptr<const void> watcher;
  std::function<void(bool bound_elapsed)> authority;
  bool authority_told = false;
};

struct FencedExecutable {
  FileHandle handle;
  std::string path;                 // the Windows text it was fenced under
  std::filesystem::path host_path;  // where it lies here
  std::filesystem::path canonical;  // where the fenced handle lies here
  std::string canonical_path;       // the Windows text of `canonical`
  DriveVolume volume;
  GameFileIdentity identity;
  std::shared_ptr<FenceState> fence = std::make_shared<FenceState>();
};

base::Result<FencedExecutable, FileFailure> fence_game_executable(std::string_view windows_path);

// Compares the drive mapping, the file behind the canonical path (walked again) and behind the
// handle with the fence; records and reports a loss or a change, which the fence's authority hears
// the first time. A drive mapped elsewhere is "executable drive mapping changed".
base::Status reverify_fenced_executable(const FencedExecutable& record);

// True when the fence has seen (or now sees) the file lost or changed.
bool fence_lost_or_changed(const FencedExecutable& record);

base::Result<FileHandle, FileFailure> open_fenced_file(const FencedExecutable& record);

// The native application identity: the canonical path, ASCII lower-cased, one 16-bit
// little-endian unit per byte, ending in a NUL unit; equal exactly for the same canonical path.
// The path must be UTF-8 without a NUL, and the identity 4 to 4,096 bytes long.
base::Result<std::vector<std::uint8_t>, FileFailure> wfp_app_id_from_executable(
    const std::filesystem::path& canonical);

struct RunningProcess {
  std::uint32_t pid = 0;
  std::string image_path;  // Windows text where it lies under the machine root, else the host path
};

// The running processes whose image could be read.
base::Result<std::vector<RunningProcess>, FileFailure> query_watched_process_state(
    const std::vector<std::string>& watched_paths);

}  // namespace quorvan::platform
