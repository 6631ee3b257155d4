/*
 * Maps Windows paths to places below the machine root and back, and keeps watch over one
 * executable opened there. fence_game_executable records an open handle, the paths and an
 * identity; reverify_fenced_executable later compares that record with what the handle and the
 * path show now. Loss and change are remembered in the shared fence under its lock, so a failed
 * fence stays failed. Failures are reported as Windows codes translated from errno.
 */
#include "platform/executable_identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "platform/machine_root.hpp"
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

// The true flag accompanies a status value; the other failures built here pair false with a Win32
// error code.
FileFailure not_found(std::uint32_t status) {
  return {status, true, "Object Name not found."};
}

std::int64_t nanoseconds(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

GameFileIdentity identity_of(const struct stat& st) {
  // The change time is part of the identity because a writer can set the modification time back,
  // but the kernel moves the change time when that happens.
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_size), nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

struct Opened {
  FileHandle handle;
  fs::path host;
  GameFileIdentity identity;
};

base::Result<Opened, FileFailure> open_regular(std::string_view windows_path) {
  auto host = host_path_of(windows_path);
  if (!host) return base::fail(not_found(kStatusObjectPathNotFound));
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; the check for a regular
  // file then refuses it. O_NOFOLLOW covers the last component only, and a link there fails with
  // ELOOP.
  FileHandle handle(::open(host->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (handle.get() < 0) return base::fail(from_errno(errno));
  struct stat st {};
  if (::fstat(handle.get(), &st) != 0) return base::fail(from_errno(errno));
  if (!S_ISREG(st.st_mode)) return base::fail(FileFailure{5, false, "Access is denied."});
  return Opened{std::move(handle), *host, identity_of(st)};
}

}  // namespace

std::optional<fs::path> host_path_of(std::string_view text) {
  auto root = machine_root_dir();
  if (!root) return std::nullopt;
  fs::path out = *root;
  std::string_view rest;
  if (text.size() >= 3 && text[1] == ':' && text[2] == '\\' &&
      ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'))) {
    // Clearing bit 0x20 makes an ASCII letter upper case: c is 0x63 and becomes 0x43, C. The range
    // test above has admitted letters only.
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
    // Empty parts are skipped, so doubled backslashes collapse. The part holds no slash, so the
    // operator can only append; an absolute path would replace the root.
    if (!part.empty()) out /= std::string(part);
    if (cut == std::string_view::npos) break;
    rest = rest.substr(cut + 1);
  }
  return out;
}

// The reverse of host_path_of, again on the text alone. A path outside the root, the root itself,
// or a first component other than a capital letter or UNC gives no result.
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
    // One backslash is enough here, because the loop puts another before the next component:
    // UNC/srv/share becomes \\srv\share.
    out = "\\";
  } else {
    return std::nullopt;
  }
  for (++it; it != relative.end(); ++it) out += "\\" + it->string();
  return out;
}

base::Result<GameFileIdentity, FileFailure> open_game_file_identity(std::string_view windows_path) {
  auto opened = open_regular(windows_path);
  if (!opened) return base::fail(opened.error());
  return opened->identity;
}

// The handle stays open in the record. While it does, the inode number cannot be given to another
// file, which lets later checks rely on comparing device and inode.
base::Result<FencedExecutable, FileFailure> fence_game_executable(std::string_view windows_path) {
  auto opened = open_regular(windows_path);
  if (!opened) return base::fail(opened.error());
  std::error_code error;
  fs::path canonical = fs::canonical(opened->host, error);
  if (error) return base::fail(from_errno(error.value()));
  FencedExecutable record;
  record.handle = std::move(opened->handle);
  record.path = std::string(windows_path);
  record.host_path = std::move(opened->host);
  record.canonical = std::move(canonical);
  record.identity = opened->identity;
  return record;
}

base::Status reverify_fenced_executable(const FencedExecutable& record) {
  struct stat by_handle {};
  struct stat by_path {};
  const bool handle_ok = ::fstat(record.handle.get(), &by_handle) == 0;
  // lstat does not follow a link, so a symbolic link put in the file's place has an inode of its
  // own and counts as lost.
  const bool path_ok = ::lstat(record.host_path.c_str(), &by_path) == 0;
  const bool lost = !path_ok || !handle_ok || by_path.st_dev != by_handle.st_dev ||
                    by_path.st_ino != by_handle.st_ino;
  const bool changed = handle_ok && identity_of(by_handle) != record.identity;
  std::function<void(bool)> tell;
  base::Status status;
  {
    std::lock_guard guard(record.fence->lock);
    auto& fence = *record.fence;
    // Both flags only ever go from false to true. Putting the original file back does not mend a
    // fence that once failed.
    fence.lost = fence.lost || lost;
    fence.changed = fence.changed || changed;
    if (fence.lost) {
      status = base::fail("fenced game executable lost");
    } else if (fence.changed) {
      status = base::fail("fenced game executable changed");
    }
    // The flag is set under the lock, so of several threads that find the failure just one takes
    // the callback. An authority installed after the failure is told at the next check.
    if (!status.ok() && fence.authority && !fence.authority_told) {
      fence.authority_told = true;
      tell = fence.authority;
    }
  }
  // The authority may take locks of its own: it is called outside the fence's.
  if (tell) tell(false);
  return status;
}

// This runs the full check, so it can also mark the fence and call the authority.
bool fence_lost_or_changed(const FencedExecutable& record) {
  return !reverify_fenced_executable(record).ok();
}

// The duplicate shares its file offset with the record's handle, so reading through one moves the
// other.
base::Result<FileHandle, FileFailure> open_fenced_file(const FencedExecutable& record) {
  const int fd = ::fcntl(record.handle.get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return base::fail(from_errno(errno));
  return FileHandle(fd);
}

// Lowers ASCII capitals, widens each byte to two with the low byte first, and ends with a two-byte
// zero: /A becomes 2F 00 61 00 00 00.
base::Result<std::vector<std::uint8_t>, FileFailure> wfp_app_id_from_executable(
    const fs::path& canonical) {
  if (!canonical.is_absolute())
    return base::fail(FileFailure{161, false, "The specified path is invalid."});
  std::vector<std::uint8_t> blob;
  for (const char c : canonical.string()) {
    const char lowered = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    blob.push_back(static_cast<std::uint8_t>(lowered));
    blob.push_back(0);
  }
  blob.push_back(0);
  blob.push_back(0);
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
    // Process directories are the entries of /proc whose names are all digits, which also lets
    // stoul parse the name later.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_error;
    const fs::path image = fs::read_symlink(entry.path() / "exe", link_error);
    if (link_error) continue;  // ended meanwhile, or not ours to read
    auto windows = windows_path_of(image);
    // An image outside the machine root has no Windows path and is reported by its host path.
    out.push_back(
        {static_cast<std::uint32_t>(std::stoul(name)), windows ? *windows : image.string()});
  }
  return out;
}

}  // namespace quorvan::platform
