#include "platform/processes/executable_identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "platform/files/machine_root.hpp"
#include "platform/utf16.hpp"
#include "platform/files/volumes.hpp"
#include "platform/win32_error.hpp"

namespace quorvan::platform {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> machine_root_dir() {
  auto root = machine_root();
  if (!root) return std::nullopt;
  return std::move(root).value();
}

// Opening a file differs from the shared mapping where a file open means something narrower: a
// busy file is a sharing violation, a link loop an unresolvable name, a device without a driver a
// device that is not connected.
FileFailure from_errno(int error) {
  std::uint32_t code = 0;
  switch (error) {
    case EBUSY:
    case ETXTBSY:
      code = win32::kSharingViolation;
      break;
    case ELOOP:
      code = 1921;  // ERROR_CANT_RESOLVE_FILENAME
      break;
    case ENXIO:
    case ENODEV:
      code = 1167;  // ERROR_DEVICE_NOT_CONNECTED
      break;
    default:
      code = win32_from_errno(error);
      break;
  }
  return {code, false, std::error_code(error, std::system_category()).message()};
}

FileFailure not_found(std::uint32_t status) {
  return {status, true, "Object Name not found."};
}

std::int64_t nanoseconds(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

GameFileIdentity identity_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_size), nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

FileFailure refused(std::string text) {
  return {0, false, std::move(text), true};
}

constexpr char kTraversal[] = "unsupported executable file or reparse traversal";

// File systems that another machine serves: a game there is no local executable.
bool is_remote_file_system(const struct statfs& fs) {
  switch (static_cast<std::uint64_t>(fs.f_type)) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
      return true;
    default:
      return false;
  }
}

struct WalkStep {
  FileHandle handle;
  struct stat st {};
};

// One step below `parent` (or the drive's root folder when `parent` is none), opened as itself
// when it is a link, so that a link is refused here and never followed.
base::Result<WalkStep, FileFailure> open_step(const FileHandle* parent, const fs::path& name,
                                              bool directory) {
  WalkStep step;
  const int at = parent ? parent->get() : AT_FDCWD;
  step.handle = FileHandle(::openat(at, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (step.handle.get() < 0) return base::fail(from_errno(errno));
  if (::fstat(step.handle.get(), &step.st) != 0) return base::fail(from_errno(errno));
  const auto type = step.st.st_mode & S_IFMT;
  if (type == S_IFLNK) return base::fail(refused(kTraversal));
  if (directory && type != S_IFDIR) {
    // A file where a folder was named: the folder path does not exist.
    return base::fail(from_errno(type == S_IFREG ? ENOTDIR : ENOENT));
  }
  if (!directory && type == S_IFDIR) return base::fail(FileFailure{5, false, "Access is denied."});
  if (!directory && (type != S_IFREG || step.st.st_nlink != 1)) {
    // Devices, pipes and sockets are no disk file; a second name is a second way in.
    return base::fail(refused(kTraversal));
  }
  return step;
}

struct Opened {
  FileHandle handle;
  fs::path host;
  std::string canonical_path;
  DriveVolume volume;
  GameFileIdentity identity;
};

// The Windows text of where the handle lies now, checked to lie on the walked drive.
base::Result<std::string, FileFailure> canonical_dos_path(const FileHandle& handle,
                                                          char drive_letter, fs::path& host) {
  std::error_code error;
  host = fs::read_symlink("/proc/self/fd/" + std::to_string(handle.get()), error);
  if (error) return base::fail(from_errno(error.value()));
  std::optional<std::string> text = windows_path_of(host);
  if (!text) {
    // The machine root itself may be reached through a link.
    auto root = machine_root_dir();
    const fs::path real_root = root ? fs::canonical(*root, error) : fs::path();
    const fs::path relative = host.lexically_relative(real_root);
    if (root && !error && !relative.empty() && *relative.begin() != "..") {
      text = windows_path_of(*root / relative);
    }
  }
  const std::string prefix = std::string(1, drive_letter) + ":\\";
  if (!text || !text->starts_with(prefix)) {
    return base::fail(refused("canonical executable volume mismatch"));
  }
  if (auto rules = parse_local_executable_path(*text); !rules) {
    return base::fail(refused(rules.error().message));
  }
  return std::move(text).value();
}

// From the drive's root folder to the file, one handle at a time: each step must stay on the
// root's file system, and the file is opened for reading relative to its own folder.
base::Result<Opened, FileFailure> walk_local_volume_path(const DriveVolume& volume,
                                                         const LocalExecutablePath& path) {
  auto root_dir = machine_root_dir();
  if (!root_dir) return base::fail(not_found(kStatusObjectPathNotFound));
  auto root = open_step(nullptr, *root_dir / std::string(1, path.drive_letter), true);
  if (!root) return base::fail(root.error());
  if (root->st.st_dev != volume.root_device || root->st.st_ino != volume.root_inode) {
    return base::fail(refused("executable drive mapping changed"));
  }
  struct statfs file_system {};
  if (::fstatfs(root->handle.get(), &file_system) != 0) return base::fail(from_errno(errno));
  if (is_remote_file_system(file_system)) return base::fail(refused("local disk volume required"));
  // What the volume reports of itself: its device local, its file system NTFS by a name that
  // fits the 32 units asked for with its terminator.
  auto facts = volume_facts(path.drive_letter);
  if (!facts) return base::fail(from_errno(EIO));
  if (facts->remote) return base::fail(refused("local disk volume required"));
  const auto name = utf16_from_utf8(facts->file_system_name);
  if (!name || name->size() >= 32) {
    return base::fail(refused("unknown filesystem"));
  }
  if (facts->file_system_name != "NTFS") {
    return base::fail(refused("local NTFS executable required"));
  }
  WalkStep parent = std::move(root).value();
  const std::uint64_t device = static_cast<std::uint64_t>(parent.st.st_dev);
  for (std::size_t i = 0; i < path.components.size(); ++i) {
    const bool last = i + 1 == path.components.size();
    auto step = open_step(&parent.handle, path.components[i], !last);
    if (!step) return base::fail(step.error());
    if (static_cast<std::uint64_t>(step->st.st_dev) != device) {
      return base::fail(refused("executable crossed a volume"));
    }
    if (!last) {
      parent = std::move(step).value();
      continue;
    }
    FileHandle handle(::openat(parent.handle.get(), path.components[i].c_str(),
                               O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (handle.get() < 0) return base::fail(from_errno(errno));
    struct stat st {};
    if (::fstat(handle.get(), &st) != 0) return base::fail(from_errno(errno));
    // Replaced between the two opens: not the file that was checked.
    if (st.st_dev != step->st.st_dev || st.st_ino != step->st.st_ino) {
      return base::fail(refused(kTraversal));
    }
    Opened opened;
    auto canonical = canonical_dos_path(handle, path.drive_letter, opened.host);
    if (!canonical) return base::fail(canonical.error());
    opened.handle = std::move(handle);
    opened.canonical_path = std::move(canonical).value();
    opened.volume = volume;
    opened.identity = identity_of(st);
    return opened;
  }
  return base::fail(refused("local .exe required"));  // the path rules give every path a file
}

base::Result<Opened, FileFailure> open_regular(std::string_view windows_path) {
  auto path = parse_local_executable_path(windows_path);
  if (!path) return base::fail(refused(path.error().message));
  auto volume = query_drive_device_path(path->drive_letter);
  if (!volume) return base::fail(volume.error());
  return walk_local_volume_path(*volume, *path);
}

}  // namespace

std::optional<fs::path> host_path_of(std::string_view text) {
  auto root = machine_root_dir();
  if (!root) return std::nullopt;
  fs::path out = *root;
  std::string_view rest;
  if (text.size() >= 3 && text[1] == ':' && text[2] == '\\' &&
      ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'))) {
    const char drive = static_cast<char>(text[0] & ~0x20);
    out /= std::string(1, drive);
    rest = text.substr(3);
  } else if (text.starts_with("\\\\")) {
    out /= "UNC";
    rest = text.substr(2);
  } else {
    return std::nullopt;
  }
  while (!rest.empty()) {
    const auto cut = rest.find('\\');
    const std::string_view part = rest.substr(0, cut);
    // A component that would step outside the root, or hide a separator, has no host place.
    if (part == "." || part == ".." || part.find('/') != std::string_view::npos ||
        part.find('\0') != std::string_view::npos) {
      return std::nullopt;
    }
    if (!part.empty()) out /= std::string(part);
    if (cut == std::string_view::npos) break;
    rest = rest.substr(cut + 1);
  }
  return out;
}

std::optional<std::string> windows_path_of(const fs::path& host_path) {
  auto root = machine_root_dir();
  if (!root) return std::nullopt;
  const fs::path relative = host_path.lexically_relative(*root);
  if (relative.empty() || *relative.begin() == "..") return std::nullopt;
  auto it = relative.begin();
  const std::string head = it->string();
  std::string out;
  if (head.size() == 1 && head[0] >= 'A' && head[0] <= 'Z') {
    out = head + ":";
  } else if (head == "UNC") {
    out = "\\";
  } else {
    return std::nullopt;
  }
  for (++it; it != relative.end(); ++it) out += "\\" + it->string();
  return out;
}

base::Result<DriveVolume, FileFailure> query_drive_device_path(char drive_letter) {
  auto root = machine_root_dir();
  if (!root) return base::fail(not_found(kStatusObjectPathNotFound));
  const fs::path drive = *root / std::string(1, drive_letter);
  struct stat st {};
  if (::lstat(drive.c_str(), &st) != 0) return base::fail(from_errno(errno));
  if (!S_ISDIR(st.st_mode)) return base::fail(refused("drive is not a local disk volume"));
  const auto number = static_cast<std::uint64_t>(st.st_dev);
  if (number == 0 || number > 0xFFFFFFFFu) {
    return base::fail(refused("unsupported local volume mapping"));
  }
  return DriveVolume{"\\Device\\HarddiskVolume" + std::to_string(number), number,
                     static_cast<std::uint64_t>(st.st_ino)};
}

base::Result<GameFileIdentity, FileFailure> open_game_file_identity(std::string_view windows_path) {
  auto opened = open_regular(windows_path);
  if (!opened) return base::fail(opened.error());
  return opened->identity;
}

base::Result<FencedExecutable, FileFailure> fence_game_executable(std::string_view windows_path) {
  auto opened = open_regular(windows_path);
  if (!opened) return base::fail(opened.error());
  FencedExecutable record;
  record.handle = std::move(opened->handle);
  record.path = std::string(windows_path);
  record.host_path = opened->host;
  record.canonical = std::move(opened->host);
  record.canonical_path = std::move(opened->canonical_path);
  record.volume = std::move(opened->volume);
  record.identity = opened->identity;
  return record;
}

base::Status reverify_fenced_executable(const FencedExecutable& record) {
  constexpr char kLost[] = "fenced game executable lost";
  constexpr char kChanged[] = "fenced game executable changed";
  {
    std::lock_guard guard(record.fence->lock);
    if (record.fence->lost) return base::fail(kLost);
    if (record.fence->changed) return base::fail(kChanged);
  }
  const auto mapping_holds = [&record] {
    if (record.canonical_path.empty()) return false;
    auto now = query_drive_device_path(record.canonical_path[0]);
    return now.ok() && *now == record.volume;
  };
  if (!mapping_holds()) return base::fail("executable drive mapping changed");
  struct stat by_handle {};
  const bool handle_ok = ::fstat(record.handle.get(), &by_handle) == 0;
  // The canonical path walked again, links refused, must still lead to the fenced file.
  std::optional<GameFileIdentity> walked;
  if (auto path = parse_local_executable_path(record.canonical_path)) {
    if (auto opened = walk_local_volume_path(record.volume, *path)) walked = opened->identity;
  }
  const bool lost = !walked || !handle_ok ||
                    walked->device != static_cast<std::uint64_t>(by_handle.st_dev) ||
                    walked->inode != static_cast<std::uint64_t>(by_handle.st_ino);
  const bool changed = handle_ok && identity_of(by_handle) != record.identity;
  std::function<void(bool)> tell;
  base::Status status;
  {
    std::lock_guard guard(record.fence->lock);
    auto& fence = *record.fence;
    fence.lost = fence.lost || lost;
    fence.changed = fence.changed || changed;
    if (fence.lost) {
      status = base::fail(kLost);
    } else if (fence.changed) {
      status = base::fail(kChanged);
    }
    if (!status.ok() && fence.authority && !fence.authority_told) {
      fence.authority_told = true;
      tell = fence.authority;
    }
  }
  // The authority may take locks of its own: it is called outside the fence's.
  if (tell) tell(false);
  if (status.ok() && !mapping_holds()) return base::fail("executable drive mapping changed");
  return status;
}

bool fence_lost_or_changed(const FencedExecutable& record) {
  return !reverify_fenced_executable(record).ok();
}

base::Result<FileHandle, FileFailure> open_fenced_file(const FencedExecutable& record) {
  const int fd = ::fcntl(record.handle.get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return base::fail(from_errno(errno));
  return FileHandle(fd);
}

base::Result<std::vector<std::uint8_t>, FileFailure> wfp_app_id_from_executable(
    const fs::path& canonical) {
  constexpr std::size_t kMinIdBytes = 4;
  constexpr std::size_t kMaxIdBytes = 4096;
  const std::string& text = canonical.native();
  if (!utf16_from_utf8(text)) return base::fail(refused("executable path encoding"));
  if (text.empty() || text.find('\0') != std::string::npos) {
    return base::fail(refused("invalid executable path"));
  }
  if (!canonical.is_absolute())
    return base::fail(FileFailure{161, false, "The specified path is invalid."});
  std::vector<std::uint8_t> blob;
  for (const char c : text) {
    const char lowered = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    blob.push_back(static_cast<std::uint8_t>(lowered));
    blob.push_back(0);
  }
  blob.push_back(0);
  blob.push_back(0);
  if (blob.size() < kMinIdBytes || blob.size() > kMaxIdBytes) {
    return base::fail(refused("invalid WFP application ID"));
  }
  return blob;
}

base::Result<std::vector<RunningProcess>, FileFailure> query_watched_process_state(
    const std::vector<std::string>&) {
  std::vector<RunningProcess> out;
  std::error_code error;
  fs::directory_iterator it("/proc", error);
  if (error) return base::fail(from_errno(error.value()));
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_error;
    const fs::path image = fs::read_symlink(entry.path() / "exe", link_error);
    if (link_error) continue;  // ended meanwhile, or not ours to read
    auto windows = windows_path_of(image);
    out.push_back(
        {static_cast<std::uint32_t>(std::stoul(name)), windows ? *windows : image.string()});
  }
  return out;
}

}  // namespace quorvan::platform
