/*
 * Opens files and folders without following a link in the last part of the path, and deletes
 * through an open handle instead of a path. Both open functions end in one helper, which also
 * claims the share mode; both disposition functions end in one removal routine, which asks the
 * kernel for the handle's present name. Errors are Windows codes, and an injected fault is
 * answered before any file is touched.
 */
#include "platform/files/file_disposition.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/files/file_share.hpp"
#include "platform/files/machine_root.hpp"
#include "platform/win32_error.hpp"

namespace quorvan::platform {
namespace {

namespace fs = std::filesystem;

std::uint32_t open_error(const fs::path& path, int error) {
  if (error == ENOENT) {
    // A missing folder on the way is another answer than a missing last name.
    struct stat st {};
    // For "a/b", a missing "a" gives kPathNotFound, while an existing "a" without "b" gives
    // kFileNotFound. A bare name has an empty parent and gives kFileNotFound.
    const fs::path parent = path.parent_path();
    if (!parent.empty() && ::lstat(parent.c_str(), &st) != 0) return win32::kPathNotFound;
    return win32::kFileNotFound;
  }
  return win32_from_errno(error);
}

// Removes the name the open object bears now, while that name still leads to it.
std::uint32_t remove_current_name(const FileHandle& handle) {
  if (!handle.valid()) return win32::kInvalidHandle;
  struct stat held {};
  if (::fstat(handle.get(), &held) != 0) return win32_from_errno(errno);
  // The kernel keeps this link current, so a file renamed after it was opened is still found under
  // its new name.
  const std::string link = "/proc/self/fd/" + std::to_string(handle.get());
  std::string name(4096, '\0');
  const ssize_t length = ::readlink(link.c_str(), name.data(), name.size());
  // readlink cuts a long path without saying so; a result that fills all 4,096 bytes may be
  // incomplete and is refused.
  if (length <= 0 || static_cast<std::size_t>(length) >= name.size()) return win32::kAccessDenied;
  name.resize(static_cast<std::size_t>(length));
  struct stat named {};
  // The name may by now be gone or belong to another object, so device and inode must match the
  // open one. lstat keeps a link at that name from passing as its target.
  if (::lstat(name.c_str(), &named) != 0 || named.st_dev != held.st_dev ||
      named.st_ino != held.st_ino) {
    return win32::kAccessDenied;
  }
  // rmdir removes only an empty folder; otherwise its error goes back to the caller.
  const int removed = S_ISDIR(held.st_mode) ? ::rmdir(name.c_str()) : ::unlink(name.c_str());
  if (removed != 0) return win32_from_errno(errno);
  // The signature kept beside a file goes with it, as an embedded one would.
  if (S_ISREG(held.st_mode)) (void)::unlink((name + ".p7s").c_str());
  return win32::kSuccess;
}

base::Result<FileHandle, std::uint32_t> open_at_no_follow(int at, const fs::path& path,
                                                          std::uint32_t access,
                                                          std::uint32_t share_mode) {
  if (auto fault = injected_fault("CreateFileW")) return base::fail(*fault);
  // The descriptor is read-only whatever access asks for; access counts only in the share claim
  // below. O_NONBLOCK keeps the open of a FIFO from waiting for a writer.
  FileHandle handle(::openat(at, path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!handle.valid() && errno == ELOOP) {
    // A link is opened as itself; nothing else can open it through this layer.
    FileHandle link(::openat(at, path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!link.valid()) return base::fail(open_error(path, errno));
    return link;
  }
  if (!handle.valid()) return base::fail(open_error(path, errno));
  if (auto claimed = claim_file_share(handle, access, share_mode); !claimed.ok()) {
    return base::fail(claimed.error());
  }
  return handle;
}

}  // namespace

base::Result<FileHandle, std::uint32_t> open_object_no_follow(const fs::path& path,
                                                              std::uint32_t access,
                                                              std::uint32_t share_mode) {
  return open_at_no_follow(AT_FDCWD, path, access, share_mode);
}

base::Result<FileHandle, std::uint32_t> open_child_object_no_follow(const FileHandle& folder,
                                                                    std::string_view name,
                                                                    std::uint32_t access,
                                                                    std::uint32_t share_mode) {
  if (!folder.valid()) return base::fail(win32::kInvalidHandle);
  // The name must be a single component: "a/b" or ".." would leave the folder, and a zero byte
  // would end the C string early, opening "a" for "a\0b".
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return base::fail(win32::kInvalidName);
  }
  return open_at_no_follow(folder.get(), fs::path(std::string(name)), access, share_mode);
}

std::uint32_t set_file_disposition_ex(const FileHandle& handle, std::uint32_t flags) {
  if (auto fault = injected_fault("FileDispositionInfoEx")) return *fault;
  const std::uint32_t needed = file_disposition::kDelete | file_disposition::kPosixSemantics;
  // Both flags must be present, so kDelete alone is refused; further flags are accepted and have
  // no effect here.
  if ((flags & needed) != needed) return win32::kInvalidParameter;
  return remove_current_name(handle);
}

std::uint32_t set_file_disposition(const FileHandle& handle) {
  if (auto fault = injected_fault("FileDispositionInfo")) return *fault;
  return remove_current_name(handle);
}

}  // namespace quorvan::platform
