/*
 * Opens, reads, writes, moves and deletes files below a folder that is held open by descriptor and
 * pinned by its device and inode numbers. A ProtectedDirectory comes from a link-free walk down
 * its path and carries either an access policy or, without one, the plain owner and mode rule. Its
 * children are reached relative to the held descriptor, and a ProtectedFile remembers the identity
 * seen at opening so that later calls can compare it. In the errors, Untrusted mostly means an
 * object of the wrong kind or protection, Binding that something is no longer what was checked,
 * and Persistence that a system call failed.
 */
#include "platform/protected_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/file_io.hpp"
#include "platform/file_security.hpp"
#include "platform/utf16.hpp"
#include "platform/volumes.hpp"

namespace quorvan::platform {
namespace {

using base::fail;

FileIdentity identity_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// Owned by this user or by the administrator, and not writable by anyone else.
bool owner_and_mode_sound(const struct stat& st) {
  if (st.st_uid != geteuid() && st.st_uid != 0) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A link count of 1 is required because a second hard link would make the same content reachable
// under a name outside the checked folder.
bool plain_file_sound(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && owner_and_mode_sound(st);
}

// Accepts a single path component. An embedded NUL is refused because c_str() would end there, and
// the system would then act on a shorter name than the one checked.
bool valid_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Walks an absolute path from the file-system root without following any link.
base::Result<FileHandle, MigrationError> walk(const std::filesystem::path& path, bool create) {
  if (!path.is_absolute()) return fail(MigrationError::Untrusted);
  // Each component is opened relative to the descriptor of its parent, so renaming a folder higher
  // up during the walk cannot redirect the steps that follow.
  FileHandle current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current.valid()) return fail(MigrationError::Persistence);
  for (const auto& part : path.relative_path()) {
    std::string name = part.string();
    if (name.empty() || name == ".") continue;
    // Stepping upwards would leave the chain of folders already passed, so ".." is refused instead
    // of resolved.
    if (name == "..") return fail(MigrationError::Untrusted);
    int fd = ::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
      // EEXIST means another process made the entry since the failed open. The second open below
      // uses the same flags, so a link or file put there is still turned away.
      if (::mkdirat(current.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail(MigrationError::Persistence);
      }
      fd = ::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
      // With these flags a link in the path shows up as one of these two errors, as does a
      // component that is not a folder.
      if (errno == ELOOP || errno == ENOTDIR) return fail(MigrationError::Untrusted);
      return fail(MigrationError::Persistence);
    }
    current = FileHandle(fd);
  }
  return current;
}

// Removes one entry of the folder only if it is still the object that was checked: a file or
// folder put in its place since is left alone.
base::Result<void, MigrationError> remove_child(int folder_fd, std::string_view name,
                                                const FileIdentity& expected, bool folder) {
  // The two flavours differ in unlinkat: with AT_REMOVEDIR it removes an empty folder and fails on
  // a full one, without it a folder is refused. The type is therefore tested here for folders
  // alone.
  if (!valid_name(name)) return fail(MigrationError::Untrusted);
  std::string text(name);
  struct stat st {};
  if (::fstatat(folder_fd, text.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(MigrationError::Persistence);
  }
  // A missing name is a Persistence error above; a name that now leads to another inode is a
  // Binding error here, and nothing is removed.
  if ((folder && !S_ISDIR(st.st_mode)) || identity_of(st) != expected) {
    return fail(MigrationError::Binding);
  }
  if (::unlinkat(folder_fd, text.c_str(), folder ? AT_REMOVEDIR : 0) != 0) {
    return fail(MigrationError::Persistence);
  }
  return {};
}

// A name Windows accepts for a child: no "." or "..", nothing ending in a dot or a space, at most
// 255 UTF-16 units, and none of the control or reserved characters.
bool windows_child_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.back() == '.' || name.back() == ' ') {
    return false;
  }
  // The limit counts UTF-16 units, not bytes or characters: "é" is two UTF-8 bytes but one unit,
  // while a character beyond U+FFFF takes two. Text that does not convert is refused.
  const auto wide = utf16_from_utf8(name);
  if (!wide || wide->size() > 255) return false;
  for (char16_t c : *wide) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    if (std::u16string_view(u"\"*/:<>?\\|").find(c) != std::u16string_view::npos) return false;
  }
  return true;
}

}  // namespace

// Works on the open descriptor, not the name. A file that has gained a second link, or become
// writable by group or others since it was opened, fails here with Binding even though its inode
// is the same.
base::Result<std::uint64_t, MigrationError> ProtectedFile::checked_size() const {
  struct stat st {};
  if (::fstat(handle_.get(), &st) != 0) return fail(MigrationError::Persistence);
  if (identity_of(st) != identity_ || !plain_file_sound(st)) return fail(MigrationError::Binding);
  return static_cast<std::uint64_t>(st.st_size);
}

base::Result<void, MigrationError> ProtectedFile::check_owner_only_readers() const {
  struct stat st {};
  if (::fstat(handle_.get(), &st) != 0) return fail(MigrationError::Untrusted);
  if (identity_of(st) != identity_ || !plain_file_sound(st)) return fail(MigrationError::Binding);
  // Stricter than the shared rule, which looks at write bits: mode 0640 passes plain_file_sound
  // but is refused here, while 0600 passes both.
  if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) return fail(MigrationError::Untrusted);
  return {};
}

base::Result<std::vector<std::uint8_t>, MigrationError> ProtectedFile::read_from_start(
    std::uint64_t limit, std::uint64_t expected) const {
  // One byte more than the limit lets growth be noticed: with a limit of 100 the buffer holds 101,
  // and a file that has become longer fills the extra byte instead of looking complete.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(limit) + 1);
  std::size_t used = 0;
  while (used < bytes.size()) {
    ssize_t n =
        ::pread(handle_.get(), bytes.data() + used, bytes.size() - used, static_cast<off_t>(used));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(MigrationError::Persistence);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  bytes.resize(used);
  // The size is taken again after the last byte, so a file that grew or shrank during the read
  // does not match. The bytes are returned just when the count read, the caller's expected size
  // and this size agree.
  auto after = checked_size();
  if (!after) return fail(after.error());
  if (used > limit || used != expected || *after != expected) return fail(MigrationError::Evidence);
  return bytes;
}

// Writes in place, which keeps the inode and so the identity other holders compare with. The
// length is set after the data: writing "xy" over "abcdef" gives "xycdef" until the cut to 2
// bytes. A failure part way can therefore leave a mix of old and new content.
base::Result<void, MigrationError> ProtectedFile::overwrite(std::string_view data) const {
  auto before = checked_size();
  if (!before) return fail(before.error());
  if (!write_file_at(handle_, data, 0) || !set_file_length(handle_, data.size()) ||
      !flush_file(handle_)) {
    return fail(MigrationError::Persistence);
  }
  return {};
}

base::Result<FileIdentity, MigrationError> query_checked_file_identity(const FileHandle& handle,
                                                                       bool expect_directory) {
  struct stat st {};
  if (!handle.valid() || ::fstat(handle.get(), &st) != 0) return fail(MigrationError::Untrusted);
  // A link count of 0 means the object was removed while its handle stayed open. Owner and mode
  // are not looked at here; callers apply their own policy check.
  if (S_ISLNK(st.st_mode) || st.st_nlink == 0) return fail(MigrationError::Untrusted);
  if (expect_directory ? !S_ISDIR(st.st_mode) : (!S_ISREG(st.st_mode) || st.st_nlink != 1)) {
    return fail(MigrationError::Untrusted);
  }
  return identity_of(st);
}

base::Result<ProtectedDirectory, MigrationError> ProtectedDirectory::open_local_ntfs_path(
    std::string_view windows_path, DirectoryAclPolicy policy, bool relaxed) {
  auto parsed = parse_local_windows_path(windows_path);
  if (!parsed) return fail(parsed.error());
  // The volume root alone has no folder on its way to be judged by.
  if (parsed->components.empty()) return fail(MigrationError::Untrusted);
  // The names are all judged before the first of them is opened.
  for (const auto& name : parsed->components) {
    if (!windows_child_name(name)) return fail(MigrationError::Untrusted);
  }
  auto root_folder = volume_root_folder(parsed->drive);
  if (!root_folder) return fail(root_folder.error());
  auto root = walk(*root_folder, false);
  if (!root) return fail(root.error());
  auto checked = [&](const FileHandle& handle) -> base::Result<void, MigrationError> {
    if (auto identity = query_checked_file_identity(handle, true); !identity) {
      return fail(identity.error());
    }
    if (relaxed) return check_handle_acl_policy(policy, handle, true);
    return {};
  };
  if (auto ok = checked(*root); !ok) return fail(ok.error());
  ProtectedDirectory dir;
  dir.path_ = *root_folder;
  FileHandle current = std::move(*root);
  // Each parent's handle is kept for revalidate: for a path with components a and b, ancestors_
  // ends up holding the volume root and a, while handle_ becomes b.
  for (const auto& name : parsed->components) {
    const int fd =
        ::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ELOOP || errno == ENOTDIR) return fail(MigrationError::Untrusted);
      return fail(MigrationError::Persistence);
    }
    FileHandle next(fd);
    if (auto ok = checked(next); !ok) return fail(ok.error());
    dir.ancestors_.push_back(std::move(current));
    current = std::move(next);
    dir.path_ /= name;
  }
  if (!relaxed) {
    if (auto ok = verify_handle_acl_or_system_default(policy, current); !ok) {
      return fail(ok.error());
    }
  }
  auto identity = query_checked_file_identity(current, true);
  if (!identity) return fail(identity.error());
  auto facts = volume_facts(parsed->drive);
  // A volume whose facts cannot be had is answered in the same way as a remote one or one that is
  // not NTFS.
  if (!facts) return fail(MigrationError::plain(MigrationError::Variant::UnsupportedWindows));
  if (facts->remote || facts->file_system_name != "NTFS") {
    return fail(MigrationError::plain(MigrationError::Variant::UnsupportedWindows));
  }
  dir.handle_ = std::move(current);
  dir.identity_ = *identity;
  // Moved last, because the checks above still refer to the policy parameter.
  dir.policy_ = std::move(policy);
  return dir;
}

// Gives a folder without a policy. The walk refuses links all along the path, but owner and mode
// are judged for the last folder alone.
base::Result<ProtectedDirectory, MigrationError> ProtectedDirectory::open(
    const std::filesystem::path& path) {
  auto handle = walk(path, false);
  if (!handle) return fail(handle.error());
  struct stat st {};
  if (::fstat(handle->get(), &st) != 0) return fail(MigrationError::Persistence);
  if (!S_ISDIR(st.st_mode) || !owner_and_mode_sound(st)) return fail(MigrationError::Untrusted);
  ProtectedDirectory dir;
  dir.handle_ = std::move(*handle);
  dir.identity_ = identity_of(st);
  dir.path_ = path;
  return dir;
}

base::Result<ProtectedDirectory, MigrationError> ProtectedDirectory::open_creating(
    const std::filesystem::path& path) {
  auto handle = walk(path, true);
  if (!handle) return fail(handle.error());
  // The path is walked a second time by open, so a last folder that already existed gets the same
  // owner and mode check as one just made with mode 0700.
  return open(path);
}

// Confirms two things: the held handle still has the recorded identity, and the path still leads
// to that same folder. A folder renamed away and replaced keeps the handle valid but makes the
// fresh walk arrive at another inode.
base::Result<void, MigrationError> ProtectedDirectory::revalidate() const {
  auto again = walk(path_, false);
  if (!again) return fail(MigrationError::Binding);
  struct stat held {};
  struct stat fresh {};
  if (::fstat(handle_.get(), &held) != 0 || ::fstat(again->get(), &fresh) != 0) {
    return fail(MigrationError::Persistence);
  }
  if (identity_of(held) != identity_ || identity_of(fresh) != identity_) {
    return fail(MigrationError::Binding);
  }
  // A folder without a policy is judged by its owner and mode.
  if (!policy_) return owner_and_mode_sound(fresh) ? base::Result<void, MigrationError>{}
                                                  : fail(MigrationError::Binding);
  if (auto ok = verify_handle_acl_or_system_default(*policy_, handle_); !ok) return ok;
  // A folder opened under a policy has at least the volume root above it, so an empty list means
  // there is nothing to judge the way down by.
  if (ancestors_.empty()) return fail(MigrationError::Untrusted);
  for (const auto& ancestor : ancestors_) {
    if (auto ok = check_handle_acl_policy(*policy_, ancestor, true); !ok) return ok;
    if (auto identity = query_checked_file_identity(ancestor, true); !identity) {
      return fail(identity.error());
    }
  }
  return {};
}

base::Result<ProtectedFile, MigrationError> ProtectedDirectory::open_file(std::string_view name,
                                                                          bool writable) const {
  if (!valid_name(name)) return fail(MigrationError::Untrusted);
  std::string text(name);
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one. Such objects are then rejected by the regular-file
  // test on the descriptor.
  int flags = (writable ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  int fd = ::openat(handle_.get(), text.c_str(), flags);
  if (fd < 0) {
    if (errno == ELOOP) return fail(MigrationError::Untrusted);
    return fail(MigrationError::Persistence);
  }
  ProtectedFile file;
  file.handle_ = FileHandle(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(MigrationError::Persistence);
  // Judged through the descriptor just opened, so the object checked is the one later read,
  // whatever happens to the name.
  if (!plain_file_sound(st)) return fail(MigrationError::Untrusted);
  if (policy_) {
    if (auto ok = verify_handle_acl_or_system_default(*policy_, file.handle_); !ok) {
      return fail(ok.error());
    }
  }
  file.identity_ = identity_of(st);
  return file;
}

base::Result<ProtectedFile, MigrationError> ProtectedDirectory::create_file(
    std::string_view name) const {
  if (!valid_name(name)) return fail(MigrationError::Untrusted);
  std::string text(name);
  // O_EXCL makes the call fail on a taken name, even when it is a dangling link, so an existing
  // file is never adopted. Mode 0600 shuts out group and others from the moment the file exists.
  int fd = ::openat(handle_.get(), text.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0600);
  if (fd < 0) return fail(MigrationError::Persistence);
  ProtectedFile file;
  file.handle_ = FileHandle(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(MigrationError::Persistence);
  // A file made under a policy carries the policy's descriptor from the start.
  if (policy_ && set_file_security(file.handle_, policy_->descriptor) != 0) {
    return fail(MigrationError::Persistence);
  }
  file.identity_ = identity_of(st);
  return file;
}

base::Result<void, MigrationError> ProtectedDirectory::remove_file(
    std::string_view name, const FileIdentity& expected) const {
  return remove_child(handle_.get(), name, expected, false);
}

base::Result<void, MigrationError> ProtectedDirectory::remove_empty_folder(
    std::string_view name, const FileIdentity& expected) const {
  return remove_child(handle_.get(), name, expected, true);
}

// Turns the errno of move_child's rename into an NT status. EEXIST and ENOTEMPTY share the
// collision status, so a taken name reads the same for files and folders.
std::uint32_t nt_status_of_rename(int error) {
  switch (error) {
    case 0:
      return 0;
    case EEXIST:
    case ENOTEMPTY:
      return kStatusObjectNameCollision;
    case ENOENT:
      return 0xC0000034;  // STATUS_OBJECT_NAME_NOT_FOUND
    case EACCES:
    case EPERM:
      return 0xC0000022;  // STATUS_ACCESS_DENIED
    case EXDEV:
      return 0xC00000D4;  // STATUS_NOT_SAME_DEVICE
    case EBUSY:
      return 0xC0000043;  // STATUS_SHARING_VIOLATION
    case ENAMETOOLONG:
      return 0xC0000033;  // STATUS_OBJECT_NAME_INVALID
    default:
      return 0xC0000001;  // STATUS_UNSUCCESSFUL
  }
}

// Has two channels for failure: a name that is invalid or no longer leads to the expected child is
// an error, while a refused rename is a successful result holding a nonzero NT status. Callers
// must look at both; 0 means moved.
base::Result<std::uint32_t, MigrationError> ProtectedDirectory::move_child(std::string_view name,
                                                                 const FileIdentity& expected,
                                                                 const ProtectedDirectory& target,
                                                                 std::string_view new_name) const {
  if (!valid_name(name) || !valid_name(new_name)) return fail(MigrationError::Untrusted);
  const std::string from(name);
  const std::string to(new_name);
  struct stat st {};
  if (::fstatat(handle_.get(), from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      identity_of(st) != expected) {
    return fail(MigrationError::Binding);
  }
  // Never over an existing name: a taken name is the caller's to step past.
  if (::renameat2(handle_.get(), from.c_str(), target.handle_.get(), to.c_str(),
                  RENAME_NOREPLACE) != 0) {
    return nt_status_of_rename(errno);
  }
  // Linux renames by name, not by handle: a child swapped in between the check and the move is
  // put back and refused.
  if (::fstatat(target.handle_.get(), to.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      identity_of(st) != expected) {
    (void)::renameat2(target.handle_.get(), to.c_str(), handle_.get(), from.c_str(),
                      RENAME_NOREPLACE);
    // The move back is a best effort with its result ignored, and it too will not replace a name
    // taken meanwhile. The caller gets Binding either way.
    return fail(MigrationError::Binding);
  }
  return 0u;
}

// Deletes a child after judging the folder, then the child, by the folder's policy; a folder
// without one is refused. System failures become PendingOperation, apart from those that show a
// link or a wrong type.
base::Result<void, MigrationError> delete_protected_child_acl_checked(
    const ProtectedDirectory& directory, std::string_view name, bool is_directory) {
  const auto pending = MigrationError::plain(MigrationError::Variant::PendingOperation);
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of("/:\\") != std::string_view::npos || !directory.policy_) {
    return fail(MigrationError::Untrusted);
  }
  const auto& policy = *directory.policy_;
  if (auto ok = verify_handle_acl_or_system_default(policy, directory.handle_); !ok) return ok;
  const std::string text(name);
  const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (is_directory ? O_DIRECTORY : 0);
  FileHandle child(::openat(directory.handle_.get(), text.c_str(), flags));
  if (!child.valid()) {
    // A child that is already gone counts as deleted, so repeating the call after a success does
    // no harm.
    if (errno == ENOENT) return {};
    // A link is opened as itself and is never what it must be.
    if (errno == ELOOP || errno == ENOTDIR) return fail(MigrationError::Untrusted);
    return fail(pending);
  }
  if (auto ok = verify_handle_acl_or_system_default(policy, child); !ok) return ok;
  auto identity = query_checked_file_identity(child, is_directory);
  if (!identity) return fail(identity.error());
  // A child on another device is something mounted over the name, not an entry of this file
  // system.
  if (identity->device != directory.identity_.device) return fail(MigrationError::Untrusted);
  // Linux removes by name, not by handle: only while the name still names the checked child.
  struct stat st {};
  if (::fstatat(directory.handle_.get(), text.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(pending);
  }
  if (identity_of(st) != *identity) return fail(MigrationError::Binding);
  if (::unlinkat(directory.handle_.get(), text.c_str(), is_directory ? AT_REMOVEDIR : 0) != 0) {
    return fail(pending);
  }
  return {};
}

base::Result<ProtectedRead, MigrationError> ProtectedDirectory::read_file(
    std::string_view name, std::uint64_t limit) const {
  if (auto ok = revalidate(); !ok) return fail(ok.error());
  auto file = open_file(name, false);
  if (!file) return fail(file.error());
  auto size = file->checked_size();
  if (!size) return fail(size.error());
  // Compared before the buffer is made: with a limit of 4096, a file of 5000 bytes is refused
  // without reading any of it.
  if (*size > limit) return fail(MigrationError::Evidence);
  auto bytes = file->read_from_start(limit, *size);
  if (!bytes) return fail(bytes.error());
  // Judged again after the read: a list changed while it was read is not trusted.
  if (policy_) {
    if (auto ok = revalidate(); !ok) return fail(ok.error());
    if (auto ok = verify_handle_acl_or_system_default(*policy_, file->handle()); !ok) {
      return fail(ok.error());
    }
  }
  // The open file goes back with its bytes, so the caller can go on with the very file that was
  // read instead of opening the name again.
  return ProtectedRead{std::move(*bytes), std::move(*file)};
}

}  // namespace quorvan::platform
