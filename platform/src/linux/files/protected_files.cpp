/*
 * Opens, creates, reads, renames and removes files and folders on Linux under Windows rules for
 * names, access lists and sharing. A path is walked one folder at a time by handle, without
 * following links, and ends in a ProtectedDirectory holding the open handle, its identity and,
 * when opened under a policy, that policy and the handles of the folders above. Children are
 * opened relative to that handle and checked before they are handed out. Since Linux renames and
 * deletes by name, recorded identities are compared again around those steps, and reads check
 * again afterwards that nothing changed.
 */
#include "platform/files/protected_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>

#include "platform/files/file_io.hpp"
#include "platform/files/file_security.hpp"
#include "platform/files/file_share.hpp"
#include "platform/model/machine_hardware.hpp"
#include "platform/files/machine_root.hpp"
#include "platform/files/program_folders.hpp"
#include "platform/utf16.hpp"
#include "platform/files/volumes.hpp"

namespace quorvan::platform {
namespace {

using base::fail;

// Device and inode together name one object, because an inode number is unique only within its
// device. While a handle keeps the object open its inode number cannot be given to another, so a
// later match against an open handle's identity means the same object and not just the same name.
FileIdentity identity_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// Owned by this user or by the administrator, and not writable by anyone else.
bool owner_and_mode_sound(const struct stat& st) {
  // Root counts as an owner beside the effective user. With a good owner, mode 0755 passes and
  // 0775 fails, since the group write bit is set. Read bits play no part here;
  // check_owner_only_readers looks at those.
  if (st.st_uid != geteuid() && st.st_uid != 0) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A link count of exactly 1 means no second hard link, through which the same content could be
// reached and changed from another folder. A count of 0, an open file whose name is gone, is
// refused as well.
bool plain_file_sound(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && owner_and_mode_sound(st);
}

// Accepts one path component and nothing that could lead out of the folder: "a/b" and ".." fail. A
// NUL is refused because the *at calls take c_str(), which would end at it and act on a shorter
// name than the one checked.
bool valid_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Walks an absolute path from the file-system root without following any link.
base::Result<FileHandle, FileError> walk(const std::filesystem::path& path, bool create) {
  // A relative path is refused because the walk starts at "/" and not at the working directory.
  // For "/" itself the loop has nothing to do and the root handle is returned.
  if (!path.is_absolute()) return fail(FileError::Untrusted);
  FileHandle current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current.valid()) return fail(FileError::Persistence);
  // O_NOFOLLOW guards just the last component of a path, so the walk opens one component per call,
  // relative to the folder already held. Opening the whole path at once would follow a link
  // standing in the middle of it.
  for (const auto& part : path.relative_path()) {
    std::string name = part.string();
    if (name.empty() || name == ".") continue;
    if (name == "..") return fail(FileError::Untrusted);
    int fd = ::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // The new folder gets mode 0700. EEXIST is accepted because another process may have made it
    // between the two calls; the second open uses the same flags, so whatever stands there must
    // still be a real folder and not a link.
    if (fd < 0 && errno == ENOENT && create) {
      if (::mkdirat(current.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail(FileError::Persistence);
      }
      fd = ::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
      // These two errors mean that something exists under the name but is a link or not a folder,
      // so the path breaks a rule. Anything else, such as a missing folder when `create` is false,
      // is Persistence.
      if (errno == ELOOP || errno == ENOTDIR) return fail(FileError::Untrusted);
      return fail(FileError::Persistence);
    }
    current = FileHandle(fd);
  }
  return current;
}

// Removes one entry of the folder only if it is still the object that was checked: a file or
// folder put in its place since is left alone.
base::Result<void, FileError> remove_child(int folder_fd, std::string_view name,
                                           const FileIdentity& expected, bool folder) {
  if (!valid_name(name)) return fail(FileError::Untrusted);
  std::string text(name);
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW makes this look at the entry itself. Without it a link pointing at the
  // expected object would match its identity, and the link would then be what unlinkat removes.
  if (::fstatat(folder_fd, text.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(FileError::Persistence);
  }
  if ((folder && !S_ISDIR(st.st_mode)) || identity_of(st) != expected) {
    return fail(FileError::Binding);
  }
  // With AT_REMOVEDIR the kernel refuses a folder that still has entries, so nothing is removed
  // recursively; that case comes back as Persistence.
  if (::unlinkat(folder_fd, text.c_str(), folder ? AT_REMOVEDIR : 0) != 0) {
    return fail(FileError::Persistence);
  }
  // The signature kept beside a file goes with it, as an embedded one would.
  if (!folder) {
    // For "a.cat" this looks for "a.cat.p7s". It runs after the file itself is gone, and its
    // result is ignored: the call has succeeded even if the signature stays behind. A link or
    // folder of that name is not touched.
    const std::string signature = text + ".p7s";
    struct stat kept {};
    if (::fstatat(folder_fd, signature.c_str(), &kept, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(kept.st_mode)) {
      (void)::unlinkat(folder_fd, signature.c_str(), 0);
    }
  }
  return {};
}

// A name Windows accepts for a child: no "." or "..", nothing ending in a dot or a space, at most
// 255 UTF-16 units, and none of the control or reserved characters.
bool windows_child_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.back() == '.' || name.back() == ' ') {
    return false;
  }
  const auto wide = utf16_from_utf8(name);
  // The length is counted in UTF-16 units and not in bytes or characters: a character outside the
  // basic plane takes two, so 128 of them make 256 units and are refused. Text that does not
  // convert is refused too.
  if (!wide || wide->size() > 255) return false;
  for (char16_t c : *wide) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    // The set includes both slashes and the colon, so a name that passes is a single component and
    // cannot carry a Windows stream suffix such as "a.txt:extra".
    if (std::u16string_view(u"\"*/:<>?\\|").find(c) != std::u16string_view::npos) return false;
  }
  return true;
}

// Folds A to Z only and does not depend on the locale. The bytes of a multi-byte UTF-8 character
// lie outside that range and pass through unchanged, so "É" and "é" stay different names.
char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // Unequal sizes can be ruled out at once because ASCII folding replaces a byte by a byte and
  // never changes the length.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// The entry `name` stands for in a folder whose lookups ignore case: the name itself when it is
// there, else the one entry that differs from it only in case. Two such entries (which a
// case-sensitive file system can hold) leave the name ambiguous: Untrusted.
base::Result<std::optional<std::string>, FileError> lookup_child(int parent_fd,
                                                                 const std::string& name) {
  struct stat st {};
  // An exact match wins without a listing. In a folder holding "Data" and "DATA", asking for
  // "Data" succeeds here, while "data" falls through to the listing, matches both and is refused.
  if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return std::optional<std::string>(name);
  }
  // Only a missing name leads to the slower search. Any other error says nothing about whether the
  // entry exists, so it must not be reported as absent.
  if (errno != ENOENT) return fail(FileError::Persistence);
  // A listing of its own, so the parent's read position is left alone.
  const int listing = ::openat(parent_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return fail(FileError::Persistence);
  DIR* entries = ::fdopendir(listing);
  // fdopendir takes over the descriptor when it succeeds, and closedir then closes it. On failure
  // it still belongs to this function and has to be closed here.
  if (entries == nullptr) {
    ::close(listing);
    return fail(FileError::Persistence);
  }
  std::optional<std::string> found;
  bool ambiguous = false;
  while (const dirent* entry = ::readdir(entries)) {
    const std::string_view candidate(entry->d_name);
    if (candidate == "." || candidate == ".." || !same_ignoring_ascii_case(candidate, name)) {
      continue;
    }
    if (found) ambiguous = true;
    // The candidate is a view into the buffer of readdir, which the next call may overwrite, so
    // the name is copied. The loop runs on after a hit, because only a full listing shows whether
    // a second match exists.
    found = std::string(candidate);
  }
  ::closedir(entries);
  if (ambiguous) return fail(FileError::Untrusted);
  // An empty optional is a success that means "no such entry"; callers have to test both the
  // result and the optional inside it.
  return found;
}

// Opens a new file `name` in `parent` (it must not exist yet) carrying `security` from the moment
// it has its name: the file is made nameless, given the descriptor and then linked, so a crash
// never leaves the name on a file without it. Where the file system makes no nameless files, it
// is created and then given the descriptor (removed again when that fails). -1 with errno set.
int open_new_file_with_security(int parent, const std::string& name, int flags,
                                const ObjectSecurity* security) {
  // The creation flags are cleared so that the two ways below can each add their own. O_EXCL
  // matters most: on an O_TMPFILE open it would forbid linking the file to a name afterwards. The
  // caller has to pass a writable access mode, because O_TMPFILE does not accept O_RDONLY.
  flags &= ~(O_CREAT | O_EXCL | O_NOFOLLOW | O_TMPFILE);
  if (security != nullptr) {
    FileHandle nameless(::openat(parent, ".", flags | O_TMPFILE, 0600));
    if (nameless.valid()) {
      // If this or the link below fails there is nothing to clean up: a file that never had a name
      // vanishes when its last handle closes.
      if (set_file_security(nameless, *security) != 0) return -1;
      char link[32];
      // The /proc entry is a link to the open file, and AT_SYMLINK_FOLLOW makes linkat give the
      // name to the file and not to that entry. linkat fails when the name is taken, which keeps
      // the rule that the file must be new.
      std::snprintf(link, sizeof link, "/proc/self/fd/%d", nameless.get());
      if (::linkat(AT_FDCWD, link, parent, name.c_str(), AT_SYMLINK_FOLLOW) != 0) return -1;
      return nameless.release();
    }
    // These errors mean that nameless files are not available here, by file system or by kernel.
    // Any other one, such as a full disk or missing rights, would meet the named way as well and
    // is returned at once.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -1;
  }
  // Reached without a descriptor, or when nameless files are unavailable. O_EXCL makes the call
  // fail on a taken name, so the unlinkat below can only be undoing a creation of this call.
  FileHandle created(::openat(parent, name.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
  if (!created.valid()) return -1;
  if (security != nullptr && set_file_security(created, *security) != 0) {
    (void)::unlinkat(parent, name.c_str(), 0);
    errno = EACCES;
    return -1;
  }
  return created.release();
}

// Makes the folder `name` in `parent` (it must not exist yet) carrying `security` from the moment
// it has its name: it is made under a private name, given the descriptor and then moved to its
// name without replacing anything, so a crash never leaves the name on a folder without it (at
// most the private name is left). Where the file system cannot move without replacing, the
// folder is made and then given the descriptor (removed again when that fails). -1 with errno set.
int make_new_folder_with_security(int parent, const std::string& name, int flags,
                                  const ObjectSecurity& security) {
  // The counter is shared by all threads of the process and the process id keeps processes apart.
  // Process 4120 taking number 3 tries ".new-folder-4120-3". A leftover of that name costs one
  // attempt: the loop draws the next number and gives up after nine tries.
  static std::atomic<unsigned> made{0};
  std::string hidden;
  for (int attempt = 0;; ++attempt) {
    char text[48];
    std::snprintf(text, sizeof text, ".new-folder-%ld-%u", static_cast<long>(::getpid()),
                  made.fetch_add(1));
    hidden = text;
    if (::mkdirat(parent, hidden.c_str(), 0700) == 0) break;
    if (errno != EEXIST || attempt == 8) return -1;
  }
  FileHandle folder(::openat(parent, hidden.c_str(), flags));
  // The error is put aside at once, because later calls, the clean-up included, overwrite errno.
  // Once it is non-zero the steps that follow are skipped and the private folder is removed.
  int error = folder.valid() ? 0 : errno;
  if (error == 0 && set_file_security(folder, security) != 0) error = EACCES;
  if (error == 0 &&
      ::renameat2(parent, hidden.c_str(), parent, name.c_str(), RENAME_NOREPLACE) == 0) {
    // The handle was opened under the private name, yet it refers to the folder and not to the
    // name, so it stays good after the move and needs no reopening.
    return folder.release();
  }
  if (error == 0) error = errno;
  (void)::unlinkat(parent, hidden.c_str(), AT_REMOVEDIR);
  // EINVAL and ENOSYS say that a move without replacing is not supported, which leads to the plain
  // way below. A taken name gives EEXIST and ends here, so an existing folder is never reused or
  // replaced.
  if (error != EINVAL && error != ENOSYS) {
    errno = error;
    return -1;
  }
  if (::mkdirat(parent, name.c_str(), 0700) != 0) return -1;
  FileHandle plain(::openat(parent, name.c_str(), flags));
  if (!plain.valid() || set_file_security(plain, security) != 0) {
    (void)::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
    errno = EACCES;
    return -1;
  }
  return plain.release();
}

// Keeps the handle together with the spelling found on disk. Asked for "config" where the folder
// holds "Config", `name` is "Config", and paths built from it can be walked again on a
// case-sensitive file system.
struct OpenedChild {
  FileHandle handle;
  std::string name;  // as the folder holds it
};

// Common path for opening or making a child of a held folder. The request is checked against the
// policy, the name is resolved ignoring case, the child is opened or made with the policy's
// descriptor, and then sharing is claimed and type and identity are checked. A missing child under
// `open` is an empty optional and not an error. The access list of an existing child is not judged
// here; callers do that with the returned handle.
base::Result<std::optional<OpenedChild>, FileError> open_child_named(
    const FileHandle& parent, std::string_view name, bool is_directory,
    ChildDisposition disposition, const DirectoryAclPolicy& policy, bool read_only_access,
    std::uint32_t share_mode) {
  using D = ChildDisposition;
  // An observed folder is never written: only existing folders, and files read only.
  if (policy.read_only && (disposition != D::open || (!is_directory && !read_only_access))) {
    return fail(FileError::Untrusted);
  }
  // Read-only access is meant for existing files. A file being created needs a writable handle,
  // and folders have their own access value below.
  if (read_only_access && (is_directory || disposition != D::open)) {
    return fail(FileError::Untrusted);
  }
  if (!windows_child_name(name)) return fail(FileError::Untrusted);
  if (!parent.valid()) return fail(FileError::Persistence);
  const std::string text(name);
  auto found = lookup_child(parent.get(), text);
  if (!found) return fail(found.error());
  int flags = O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
  if (is_directory) {
    flags |= O_RDONLY | O_DIRECTORY;
  } else {
    // O_NONBLOCK keeps the open from hanging on a named pipe, whose type is only seen by the
    // identity check further down. O_DSYNC makes a write return after its data has reached
    // storage.
    flags |= O_NONBLOCK | (read_only_access ? O_RDONLY : O_RDWR | O_DSYNC);
  }
  OpenedChild child;
  bool created = false;
  if (*found) {
    // `create` demands a new name, and a name that differs only in case counts as taken: with
    // "Log" present, creating "log" fails here.
    if (disposition == D::create) return fail(FileError::Persistence);
    child.name = std::move(**found);
    child.handle = FileHandle(::openat(parent.get(), child.name.c_str(), flags));
    if (!child.handle.valid()) {
      // A link is opened as itself, and a folder or file of the other kind is not what it must be.
      if (errno == ELOOP || errno == ENOTDIR || errno == EISDIR) {
        return fail(FileError::Untrusted);
      }
      return fail(FileError::Persistence);
    }
  } else {
    if (disposition == D::open) return std::optional<OpenedChild>{};
    child.name = text;
    if (is_directory) {
      child.handle =
          FileHandle(make_new_folder_with_security(parent.get(), text, flags, policy.descriptor));
    } else {
      child.handle =
          FileHandle(open_new_file_with_security(parent.get(), text, flags, &policy.descriptor));
    }
    // `created` is still false at this point, because both helpers remove what they made when they
    // fail. From the next line on, the clean-up is up to `undo`.
    if (!child.handle.valid()) return fail(FileError::Persistence);
    created = true;
  }
  // Takes back just what this call has made. A child that existed before is left in place when a
  // later check refuses it.
  auto undo = [&] {
    if (created) (void)::unlinkat(parent.get(), text.c_str(), is_directory ? AT_REMOVEDIR : 0);
  };
  const std::uint32_t access = is_directory        ? 0x120081
                               : read_only_access ? acl_rights::kFileGenericRead
                                                  : acl_rights::kReadAndWrite;
  // The share is claimed before the identity is queried, so a conflicting use by another holder is
  // reported before the child is looked at any further.
  if (!claim_file_share(child.handle, access, share_mode)) {
    undo();
    return fail(FileError::Persistence);
  }
  if (auto identity = query_checked_file_identity(child.handle, is_directory); !identity) {
    undo();
    return fail(identity.error());
  }
  return std::optional<OpenedChild>{std::move(child)};
}

// Reads from offset 0 until the end or `most` bytes.
base::Result<std::vector<std::uint8_t>, FileError> read_from_zero(const FileHandle& handle,
                                                                  std::uint64_t most) {
  // The whole buffer is allocated up front, so callers bound `most` beforehand. Passing one byte
  // more than expected lets them see growth: with 10 bytes expected and 11 allowed, a result of 11
  // shows that the file became longer.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(most));
  std::size_t used = 0;
  while (used < bytes.size()) {
    // pread takes its own offset and leaves the handle's position alone. A call may return fewer
    // bytes than asked, hence the loop; it ends on a full buffer or on 0, the end of the file, and
    // a call broken off by a signal is repeated.
    const ssize_t n =
        ::pread(handle.get(), bytes.data() + used, bytes.size() - used, static_cast<off_t>(used));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(FileError::Persistence);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  bytes.resize(used);
  return bytes;
}

}  // namespace

// Same as open_child_named without the spelling on disk. The result has three outcomes: an error,
// an empty optional for a child that is not there, and a handle.
base::Result<std::optional<FileHandle>, FileError> open_child_at(
    const FileHandle& parent, std::string_view name, bool is_directory,
    ChildDisposition disposition, const DirectoryAclPolicy& policy, bool read_only_access,
    std::uint32_t share_mode) {
  auto child = open_child_named(parent, name, is_directory, disposition, policy, read_only_access,
                                share_mode);
  if (!child) return fail(child.error());
  if (!*child) return std::optional<FileHandle>{};
  return std::optional<FileHandle>{std::move((*child)->handle)};
}

// Converts to UTF-16 with a closing NUL. The text may have up to 32,000 units, so the result has
// at most 32,001. A NUL inside the text is refused, since a reader that stops at the first NUL
// would see a shorter path.
base::Result<std::u16string, FileError> encode_wide_bounded(std::string_view text) {
  auto wide = utf16_from_utf8(text);
  if (!wide || wide->size() > 32'000 || wide->find(u'\0') != std::u16string::npos) {
    return fail(FileError::Untrusted);
  }
  wide->push_back(u'\0');
  return std::move(*wide);
}

// Repeats the soundness check on the open handle before giving the size. A failure is Binding and
// not Untrusted, because it is taken as a change since opening, for example a second hard link or
// a group write bit added later.
base::Result<std::uint64_t, FileError> ProtectedFile::checked_size() const {
  struct stat st {};
  if (::fstat(handle_.get(), &st) != 0) return fail(FileError::Persistence);
  if (identity_of(st) != identity_ || !plain_file_sound(st)) return fail(FileError::Binding);
  return static_cast<std::uint64_t>(st.st_size);
}

base::Result<void, FileError> ProtectedFile::check_owner_only_readers() const {
  struct stat st {};
  if (::fstat(handle_.get(), &st) != 0) return fail(FileError::Untrusted);
  if (identity_of(st) != identity_ || !plain_file_sound(st)) return fail(FileError::Binding);
  // Mode 0600 passes and 0640 is refused here. Mode 0660 does not get this far: its group write
  // bit already fails plain_file_sound above and gives Binding.
  if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) return fail(FileError::Untrusted);
  return {};
}

base::Result<std::vector<std::uint8_t>, FileError> ProtectedFile::read_from_start(
    std::uint64_t limit, std::uint64_t expected) const {
  // One byte past the limit, so a file that grew is seen.
  auto read = read_from_zero(handle_, limit + 1);
  if (!read) return fail(read.error());
  std::vector<std::uint8_t> bytes = std::move(read).value();
  const std::size_t used = bytes.size();
  auto after = checked_size();
  if (!after) return fail(after.error());
  // Three numbers have to agree: the bytes read, the size the caller saw before, and the size
  // afterwards. With a limit of 100 and 40 expected, a file that grows to 41 during the read gives
  // 41 bytes or a later size of 41, and either one is Evidence.
  if (used > limit || used != expected || *after != expected) return fail(FileError::Evidence);
  return bytes;
}

base::Result<void, FileError> ProtectedFile::overwrite(std::string_view data) const {
  auto before = checked_size();
  if (!before) return fail(before.error());
  // Writes in place, so the file keeps its identity and its access list. The length is set after
  // the write to cut off an old tail: 40 bytes over a file of 100 leave 40. The flush comes last
  // so that it covers both the data and the new length.
  if (!write_file_at(handle_, data, 0) || !set_file_length(handle_, data.size()) ||
      !flush_file(handle_)) {
    return fail(FileError::Persistence);
  }
  return {};
}

base::Result<FileIdentity, FileError> query_checked_file_identity(const FileHandle& handle,
                                                                  bool expect_directory) {
  struct stat st {};
  if (!handle.valid() || ::fstat(handle.get(), &st) != 0) return fail(FileError::Untrusted);
  if (S_ISLNK(st.st_mode) || st.st_nlink == 0) return fail(FileError::Untrusted);
  // A folder only has to be a folder, as its link count says nothing about extra names. A file
  // must be regular and have a single link. A link count of 0, an object already removed, was
  // refused above for both kinds.
  if (expect_directory ? !S_ISDIR(st.st_mode) : (!S_ISREG(st.st_mode) || st.st_nlink != 1)) {
    return fail(FileError::Untrusted);
  }
  // Data moved to remote storage is not here to be trusted.
  auto attributes = query_kept_file_attributes(handle);
  if (!attributes || (*attributes & kFileAttributeOffline) != 0) {
    return fail(FileError::Untrusted);
  }
  return identity_of(st);
}

// Turns a Windows path into a Linux folder for its drive and opens the components below it one by
// one. The result keeps a handle to every folder on the way, starting with the drive's root
// folder, and a Linux path in the spelling found on disk, which revalidate walks again later.
// Drives that are remote or not NTFS are refused.
base::Result<ProtectedDirectory, FileError> ProtectedDirectory::open_local_ntfs_path(
    std::string_view windows_path, DirectoryAclPolicy policy, bool relaxed) {
  auto parsed = parse_local_windows_path(windows_path);
  if (!parsed) return fail(parsed.error());
  // The volume root alone has no folder on its way to be judged by.
  if (parsed->components.empty()) return fail(FileError::Untrusted);
  // All names are checked before anything is opened, so a bad last component fails without a
  // handle or a share having been taken on the folders before it.
  for (const auto& name : parsed->components) {
    if (!windows_child_name(name)) return fail(FileError::Untrusted);
  }
  // The converted text is not kept; the call is made for its checks on length and on embedded
  // NULs.
  if (auto wide = encode_wide_bounded(windows_path); !wide) return fail(wide.error());
  auto root_folder = volume_root_folder(parsed->drive);
  if (!root_folder) return fail(root_folder.error());
  auto root = walk(*root_folder, false);
  if (!root) return fail(root.error());
  auto checked = [&](const FileHandle& handle) -> base::Result<void, FileError> {
    if (auto identity = query_checked_file_identity(handle, true); !identity) {
      return fail(identity.error());
    }
    if (relaxed) return check_handle_acl_policy(policy, handle, true);
    return {};
  };
  if (auto ok = checked(*root); !ok) return fail(ok.error());
  if (!claim_file_share(*root, 0x20081, policy.share_mode | file_share::kWrite)) {
    return fail(FileError::Persistence);
  }
  ProtectedDirectory dir;
  dir.path_ = *root_folder;
  FileHandle current = std::move(*root);
  for (std::size_t i = 0; i < parsed->components.size(); ++i) {
    // The folders on the way let others write in them; the folder itself shares as its policy says.
    const bool last = i + 1 == parsed->components.size();
    // For components A, B and C, the folders A and B are claimed with write sharing added, and C
    // with exactly the policy's share mode. Adding it to C as well would weaken what the policy
    // asks for the target.
    const std::uint32_t share = policy.share_mode | (last ? 0 : file_share::kWrite);
    auto next = open_child_named(current, parsed->components[i], true, ChildDisposition::open,
                                 policy, false, share);
    if (!next) return fail(next.error());
    if (!*next) return fail(FileError::Persistence);
    if (auto ok = checked((*next)->handle); !ok) return fail(ok.error());
    // The parent's handle is kept before `current` moves on, so ancestors_ runs from the drive's
    // root folder down to the direct parent. revalidate_protected_directory relies on that order.
    dir.ancestors_.push_back(std::move(current));
    current = std::move((*next)->handle);
    dir.path_ /= (*next)->name;
  }
  if (!relaxed) {
    if (auto ok = verify_handle_acl_or_system_default(policy, current); !ok) {
      return fail(ok.error());
    }
  }
  auto identity = query_checked_file_identity(current, true);
  if (!identity) return fail(identity.error());
  auto facts = volume_facts(parsed->drive);
  if (!facts) return fail(FileError::UnsupportedWindows);
  if (facts->remote || facts->file_system_name != "NTFS") {
    return fail(FileError::UnsupportedWindows);
  }
  dir.handle_ = std::move(current);
  dir.identity_ = *identity;
  dir.policy_ = std::move(policy);
  return dir;
}

// Opens a folder by its Linux path, which has to be absolute. No policy and no ancestors are
// recorded, so the folder is judged by owner and mode here and again in revalidate, and functions
// that need a policy refuse it with Untrusted.
base::Result<ProtectedDirectory, FileError> ProtectedDirectory::open(
    const std::filesystem::path& path) {
  auto handle = walk(path, false);
  if (!handle) return fail(handle.error());
  struct stat st {};
  if (::fstat(handle->get(), &st) != 0) return fail(FileError::Persistence);
  if (!S_ISDIR(st.st_mode) || !owner_and_mode_sound(st)) return fail(FileError::Untrusted);
  ProtectedDirectory dir;
  dir.handle_ = std::move(*handle);
  dir.identity_ = identity_of(st);
  dir.path_ = path;
  return dir;
}

base::Result<ProtectedDirectory, FileError> ProtectedDirectory::open_creating(
    const std::filesystem::path& path) {
  auto handle = walk(path, true);
  if (!handle) return fail(handle.error());
  // The walk is used for its side effect of making missing folders. Opening the path afresh puts a
  // folder that already existed through the same owner and mode check as a new one.
  return open(path);
}

// Compares two views of the folder: the handle held since opening and a fresh walk of the stored
// path. If the folder was renamed away and another put in its place, the handle still matches but
// the walk finds a different identity, and the result is Binding. A path that can no longer be
// walked is Binding too.
base::Result<void, FileError> ProtectedDirectory::revalidate() const {
  auto again = walk(path_, false);
  if (!again) return fail(FileError::Binding);
  struct stat held {};
  struct stat fresh {};
  if (::fstat(handle_.get(), &held) != 0 || ::fstat(again->get(), &fresh) != 0) {
    return fail(FileError::Persistence);
  }
  if (identity_of(held) != identity_ || identity_of(fresh) != identity_) {
    return fail(FileError::Binding);
  }
  // A folder without a policy is judged by its owner and mode.
  if (!policy_)
    return owner_and_mode_sound(fresh) ? base::Result<void, FileError>{} : fail(FileError::Binding);
  if (auto parent = revalidate_protected_directory(*this); !parent) return fail(parent.error());
  return {};
}

// Judges the folder and the ones above it again through the handles kept since opening, without
// looking up a name. It returns the identity of the direct parent.
base::Result<FileIdentity, FileError> revalidate_protected_directory(
    const ProtectedDirectory& directory) {
  if (!directory.policy_) return fail(FileError::Untrusted);
  const DirectoryAclPolicy& policy = *directory.policy_;
  if (auto ok = verify_handle_acl_or_system_default(policy, directory.handle_); !ok) {
    return fail(ok.error());
  }
  // A folder opened by plain path has no ancestors, so there would be no parent to return; such a
  // folder is refused.
  if (directory.ancestors_.empty()) return fail(FileError::Untrusted);
  FileIdentity parent;
  for (const auto& ancestor : directory.ancestors_) {
    if (auto ok = check_handle_acl_policy(policy, ancestor, true); !ok) return fail(ok.error());
    auto identity = query_checked_file_identity(ancestor, true);
    if (!identity) return fail(identity.error());
    // Overwritten in each round, so the last ancestor stays, and the last one is the direct parent
    // because the list runs from the top down.
    parent = *identity;
  }
  return parent;
}

base::Result<ProtectedFile, FileError> ProtectedDirectory::open_file(std::string_view name,
                                                                     bool writable) const {
  if (!valid_name(name)) return fail(FileError::Untrusted);
  std::string text(name);
  // O_NONBLOCK keeps the open from waiting on a named pipe, and O_NOCTTY keeps a terminal device
  // from becoming the controlling terminal. Both kinds are then refused by plain_file_sound, which
  // can look at the type only once the file is open.
  int flags = (writable ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  int fd = ::openat(handle_.get(), text.c_str(), flags);
  if (fd < 0) {
    if (errno == ELOOP) return fail(FileError::Untrusted);
    // A running program's own file opens for reading only: it is in use, as on Windows.
    if (errno == ETXTBSY) return fail(FileError::PendingOperation);
    return fail(FileError::Persistence);
  }
  ProtectedFile file;
  file.handle_ = FileHandle(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(FileError::Persistence);
  if (!plain_file_sound(st)) return fail(FileError::Untrusted);
  // The access list is judged in addition to owner and mode and does not replace them: under a
  // policy the file has to pass both.
  if (policy_) {
    if (auto ok = verify_handle_acl_or_system_default(*policy_, file.handle_); !ok) {
      return fail(ok.error());
    }
  }
  file.identity_ = identity_of(st);
  return file;
}

base::Result<ProtectedFile, FileError> ProtectedDirectory::create_file(
    std::string_view name) const {
  // A file made under a policy carries the policy's descriptor from the start.
  return create_file_as(name, policy_ ? &policy_->descriptor : nullptr);
}

base::Result<ProtectedFile, FileError> ProtectedDirectory::create_file(
    std::string_view name, const ObjectSecurity& descriptor) const {
  return create_file_as(name, &descriptor);
}

// Shared end of both create_file forms; a null descriptor leaves the file with mode 0600 alone.
// The name must be new, and a taken one is reported as Persistence like any other failure. O_RDWR
// is needed for the nameless way of creating it.
base::Result<ProtectedFile, FileError> ProtectedDirectory::create_file_as(
    std::string_view name, const ObjectSecurity* descriptor) const {
  if (!valid_name(name)) return fail(FileError::Untrusted);
  const int fd =
      open_new_file_with_security(handle_.get(), std::string(name), O_RDWR | O_CLOEXEC, descriptor);
  if (fd < 0) return fail(FileError::Persistence);
  ProtectedFile file;
  file.handle_ = FileHandle(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(FileError::Persistence);
  file.identity_ = identity_of(st);
  return file;
}

base::Result<void, FileError> ProtectedDirectory::remove_file(std::string_view name,
                                                              const FileIdentity& expected) const {
  return remove_child(handle_.get(), name, expected, false);
}

base::Result<void, FileError> ProtectedDirectory::remove_empty_folder(
    std::string_view name, const FileIdentity& expected) const {
  return remove_child(handle_.get(), name, expected, true);
}

// Translates errno of a failed rename into the NT status a Windows caller would expect. EEXIST and
// ENOTEMPTY both mean that the target name is taken and share one value; an errno not listed
// becomes the general failure.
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

namespace {

// Moves `from` of the folder `from_folder` into `to_folder` as `to` while it is still the object
// of `expected` identity, never over an existing name: the NT status of the rename.
base::Result<std::uint32_t, FileError> rename_checked(int from_folder, const std::string& from,
                                                      const FileIdentity& expected, int to_folder,
                                                      const std::string& to) {
  // The result has two layers. Binding as the error means that the object was not the expected
  // one. A rename the system refused is a successful result with a non-zero status, so callers
  // must compare the value with 0 before they take the object as moved.
  struct stat st {};
  if (::fstatat(from_folder, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      identity_of(st) != expected) {
    return fail(FileError::Binding);
  }
  // Never over an existing name: a taken name is the caller's to step past.
  if (::renameat2(from_folder, from.c_str(), to_folder, to.c_str(), RENAME_NOREPLACE) != 0) {
    return nt_status_of_rename(errno);
  }
  // Linux renames by name, not by handle: a child swapped in between the check and the move is
  // put back and refused.
  if (::fstatat(to_folder, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      identity_of(st) != expected) {
    (void)::renameat2(to_folder, to.c_str(), from_folder, from.c_str(), RENAME_NOREPLACE);
    return fail(FileError::Binding);
  }
  return 0u;
}

}  // namespace

base::Result<std::uint32_t, FileError> ProtectedDirectory::move_child(
    std::string_view name, const FileIdentity& expected, const ProtectedDirectory& target,
    std::string_view new_name) const {
  // Both names are used exactly as given, without the case-insensitive lookup, and may not contain
  // a path. The object is moved only while it has the identity the caller recorded.
  if (!valid_name(name) || !valid_name(new_name)) return fail(FileError::Untrusted);
  return rename_checked(handle_.get(), std::string(name), expected, target.handle_.get(),
                        std::string(new_name));
}

// Differs from move_child in where the identity comes from: it is read from the open `child`
// handle, and `name` is looked up ignoring case. A child opened as "Setup" is therefore still
// found when the caller passes "setup".
base::Result<std::uint32_t, FileError> rename_handle_into_directory(
    const ProtectedDirectory& directory, std::string_view name, const FileHandle& child,
    const FileHandle& target, std::string_view new_name) {
  if (!valid_name(name) || !valid_name(new_name)) return fail(FileError::Untrusted);
  struct stat held {};
  if (!child.valid() || ::fstat(child.get(), &held) != 0) return fail(FileError::Binding);
  // The name the child was opened by, whatever its case.
  auto found = lookup_child(directory.handle_.get(), std::string(name));
  if (!found || !*found) return fail(FileError::Binding);
  return rename_checked(directory.handle_.get(), **found, identity_of(held), target.get(),
                        std::string(new_name));
}

// Puts a regular file in the place of `new_name` within the same folder. rename swaps the entry in
// one step, so a reader opening that name gets either the old file or the new one. The file's own
// data is not flushed here; overwrite does that for files written through it.
base::Result<void, FileError> ProtectedDirectory::replace_child(std::string_view name,
                                                                const FileIdentity& expected,
                                                                std::string_view new_name) const {
  if (!valid_name(name) || !valid_name(new_name)) return fail(FileError::Untrusted);
  const std::string from(name);
  const std::string to(new_name);
  struct stat st {};
  if (::fstatat(handle_.get(), from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      identity_of(st) != expected || !S_ISREG(st.st_mode)) {
    return fail(FileError::Binding);
  }
  // A folder in the new name's place is never replaced: rename refuses a file over a folder.
  if (::renameat(handle_.get(), from.c_str(), handle_.get(), to.c_str()) != 0) {
    return fail(FileError::Persistence);
  }
  // The names live in the folder, so the folder has to be flushed for the new entry to survive a
  // crash. An error at this point means that the rename has already taken place.
  return flush();
}

base::Result<void, FileError> ProtectedDirectory::flush() const {
  if (!flush_file(handle_)) return fail(FileError::Persistence);
  return {};
}

// Opens a child so that it can be examined and then deleted. The folder needs a policy and is
// judged under it first. A child that is not there gives an empty optional, and a failed lookup,
// open or share claim is PendingOperation, except for an ambiguous name or a wrong kind, which
// stay Untrusted.
base::Result<std::optional<FileHandle>, FileError> open_child_for_removal(
    const ProtectedDirectory& directory, std::string_view name, bool is_directory,
    std::uint32_t access, std::uint32_t share_mode) {
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of("/:\\") != std::string_view::npos || !directory.policy_) {
    return fail(FileError::Untrusted);
  }
  if (auto ok = verify_handle_acl_or_system_default(*directory.policy_, directory.handle_); !ok) {
    return fail(ok.error());
  }
  auto found = lookup_child(directory.handle_.get(), std::string(name));
  if (!found) return fail(found.error() == FileError::Untrusted ? FileError::Untrusted
                                                                : FileError::PendingOperation);
  if (!*found) return std::optional<FileHandle>{};
  // Reading is enough: on Linux the right to remove an entry comes from the folder that holds it
  // and not from the way the child was opened.
  const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (is_directory ? O_DIRECTORY : 0);
  FileHandle child(::openat(directory.handle_.get(), (*found)->c_str(), flags));
  if (!child.valid()) {
    // The child can vanish between the lookup and this open, which counts as absent and not as a
    // failure.
    if (errno == ENOENT) return std::optional<FileHandle>{};
    // A link is opened as itself and is never what it must be.
    if (errno == ELOOP || errno == ENOTDIR) return fail(FileError::Untrusted);
    return fail(FileError::PendingOperation);
  }
  if (!claim_file_share(child, access, share_mode)) return fail(FileError::PendingOperation);
  if (auto identity = query_checked_file_identity(child, is_directory); !identity) {
    return fail(identity.error());
  }
  return std::optional<FileHandle>{std::move(child)};
}

// Removes a child after an optional check by the caller, which receives the folder and the open
// child. A child that is already gone is success, so the call can be repeated. The name is looked
// up again before the removal and must still lead to the object that was checked.
base::Result<void, FileError> delete_protected_child_checked(const ProtectedDirectory& directory,
                                                             std::string_view name,
                                                             bool is_directory,
                                                             const RemovalCheck& check) {
  const auto pending = FileError::PendingOperation;
  auto opened = open_child_for_removal(directory, name, is_directory, kRemovalAccess, 0);
  if (!opened) return fail(opened.error());
  if (!*opened) return {};
  const FileHandle& child = **opened;
  if (check) {
    if (auto ok = check(directory, child); !ok) return ok;
  }
  auto identity = query_checked_file_identity(child, is_directory);
  if (!identity) return fail(identity.error());
  // A different device means that another file system is mounted at the child, and what lies there
  // does not belong to this folder.
  if (identity->device != directory.identity_.device) return fail(FileError::Untrusted);
  // Linux removes by name, not by handle: only while the name still names the checked child.
  auto held = lookup_child(directory.handle_.get(), std::string(name));
  if (!held || !*held) return fail(pending);
  struct stat st {};
  if (::fstatat(directory.handle_.get(), (*held)->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(pending);
  }
  if (identity_of(st) != *identity) return fail(FileError::Binding);
  // A folder that still has entries is refused by the kernel and comes back as PendingOperation,
  // like a name that disappeared after the check.
  if (::unlinkat(directory.handle_.get(), (*held)->c_str(), is_directory ? AT_REMOVEDIR : 0) != 0) {
    return fail(pending);
  }
  return {};
}

base::Result<void, FileError> delete_protected_child(const ProtectedDirectory& directory,
                                                     std::string_view name, bool is_directory) {
  return delete_protected_child_checked(directory, name, is_directory, {});
}

base::Result<void, FileError> delete_protected_child_acl_checked(
    const ProtectedDirectory& directory, std::string_view name, bool is_directory) {
  // The callback may use the policy without testing it, because open_child_for_removal has refused
  // a folder without one before the callback runs. The child has to pass the same policy as its
  // folder.
  return delete_protected_child_checked(
      directory, name, is_directory,
      [](const ProtectedDirectory& folder, const FileHandle& child) {
        return verify_handle_acl_or_system_default(*folder.policy(), child);
      });
}

// Checks the folder, opens the file, compares its size with `limit` before reading, and reads. An
// oversized file is refused with Evidence before a buffer is allocated. The file is returned with
// its bytes still open, so the caller can go on working with the very object that was read.
base::Result<ProtectedRead, FileError> ProtectedDirectory::read_file(std::string_view name,
                                                                     std::uint64_t limit) const {
  if (auto ok = revalidate(); !ok) return fail(ok.error());
  auto file = open_file(name, false);
  if (!file) return fail(file.error());
  auto size = file->checked_size();
  if (!size) return fail(size.error());
  if (*size > limit) return fail(FileError::Evidence);
  auto bytes = file->read_from_start(limit, *size);
  if (!bytes) return fail(bytes.error());
  // Judged again after the read: a list changed while it was read is not trusted.
  if (policy_) {
    if (auto ok = revalidate(); !ok) return fail(ok.error());
    if (auto ok = verify_handle_acl_or_system_default(*policy_, file->handle()); !ok) {
      return fail(ok.error());
    }
  }
  return ProtectedRead{std::move(*bytes), std::move(*file)};
}

// Takes the parent by value and uses it up: on success its handles move into the returned folder,
// and on failure they go with the parameter. A caller that still needs the parent has to open it
// again.
base::Result<ProtectedDirectory, FileError> open_or_create_protected_subdirectory(
    ProtectedDirectory directory, std::string_view name) {
  if (!directory.policy_) return fail(FileError::Untrusted);
  // A reference into `directory`, not a copy. It is good until the policy is moved out near the
  // end, so the checks that use it have to come before that.
  const DirectoryAclPolicy& policy = *directory.policy_;
  if (auto ok = check_handle_acl_policy(policy, directory.handle_, true); !ok) return fail(ok.error());
  auto child = open_child_named(directory.handle_, name, true, ChildDisposition::open_if, policy,
                                false, policy.share_mode);
  if (!child) return fail(child.error());
  if (!*child) return fail(FileError::Persistence);
  // An existing folder keeps its own descriptor: the policy decides whether it may be used.
  if (auto ok = verify_handle_acl_or_system_default(policy, (*child)->handle); !ok) {
    return fail(ok.error());
  }
  auto identity = query_checked_file_identity((*child)->handle, true);
  if (!identity) return fail(identity.error());
  // A folder on another device is a mount point and not a true child, so it is refused.
  if (identity->device != directory.identity_.device) return fail(FileError::Untrusted);
  ProtectedDirectory out;
  out.ancestors_ = std::move(directory.ancestors_);
  // The former folder becomes the last ancestor, which keeps the list in order from the top down
  // to the direct parent.
  out.ancestors_.push_back(std::move(directory.handle_));
  out.handle_ = std::move((*child)->handle);
  out.identity_ = *identity;
  out.path_ = directory.path_ / (*child)->name;
  out.policy_ = std::move(directory.policy_);
  return out;
}

// Like open_or_create_protected_subdirectory, but the child gets a configuration policy of its own
// in place of the parent's. Two policies are at work: `creation` supplies the descriptor and the
// share mode, and `policy`, which follows `route_writes`, judges the folder and is stored for
// later checks.
base::Result<ProtectedDirectory, FileError> open_or_create_service_subdirectory(
    ProtectedDirectory directory, std::string_view name, bool route_writes) {
  if (!directory.policy_) return fail(FileError::Untrusted);
  if (auto ok = directory.revalidate(); !ok) return fail(ok.error());
  auto policy = new_configuration_directory_policy(route_writes);
  if (!policy) return fail(policy.error());
  // A folder the open creates never grants the route service a write right of its own.
  auto creation = new_configuration_directory_policy(false);
  if (!creation) return fail(creation.error());
  auto child = open_child_named(directory.handle_, name, true, ChildDisposition::open_if,
                                *creation, false, creation->share_mode);
  if (!child) return fail(child.error());
  if (!*child) return fail(FileError::Persistence);
  const FileHandle& handle = (*child)->handle;
  // Applies to an existing folder and a new one alike. The new one was made with the stricter
  // `creation` descriptor, yet it still has to pass the policy it will be judged by from now on.
  if (auto ok = verify_handle_acl_or_system_default(*policy, handle); !ok) return fail(ok.error());
  if (auto ok = verify_configuration_directory_acl(handle, false); !ok) return fail(ok.error());
  auto identity = query_checked_file_identity(handle, true);
  if (!identity) return fail(identity.error());
  if (identity->device != directory.identity_.device) return fail(FileError::Binding);
  ProtectedDirectory out;
  out.ancestors_ = std::move(directory.ancestors_);
  out.ancestors_.push_back(std::move(directory.handle_));
  // `handle` above refers to this same object, so it must not be used past this move.
  out.handle_ = std::move((*child)->handle);
  out.identity_ = *identity;
  out.path_ = directory.path_ / (*child)->name;
  out.policy_ = std::move(policy).value();
  return out;
}

base::Result<ProtectedDirectory, FileError> open_system_protected_directory(
    std::string_view windows_path) {
  auto policy = new_system_directory_acl_policy();
  if (!policy) return fail(policy.error());
  return ProtectedDirectory::open_local_ntfs_path(windows_path, std::move(policy).value(), false);
}

base::Result<ProtectedDirectory, FileError> open_gen2_configuration_directory() {
  auto data = program_data_dir();
  if (!data) return fail(FileError::Persistence);
  // The program data folder is a Linux path here, while open_local_ntfs_path takes a Windows one,
  // so it is mapped to the system drive first.
  auto windows_data = system_drive_path(*data);
  if (!windows_data) return fail(windows_data.error());
  auto policy = new_configuration_directory_policy(true);
  if (!policy) return fail(policy.error());
  auto directory = ProtectedDirectory::open_local_ntfs_path(
      *windows_data + "\\Quorvan\\Gen2\\Configuration", std::move(policy).value(), false);
  if (!directory) return directory;
  // Goes beyond the policy check made while opening: the folder's list must also satisfy the
  // configuration rules, or the open folder is dropped and the error returned.
  if (auto ok = verify_configuration_directory_acl(directory->handle_, false); !ok) {
    return fail(ok.error());
  }
  return directory;
}

// Opens one package folder of the Windows driver store for observation. The path must be a direct
// child of the store's FileRepository folder and its name must have the exact expected form; both
// are settled as text before anything is opened.
base::Result<ProtectedDirectory, FileError> open_driver_store_package_directory(
    std::string_view windows_path) {
  auto windows = get_windows_directory();
  if (!windows) return fail(FileError::Untrusted);
  auto windows_text = utf8_from_utf16(*windows);
  // The test for empty text has to come before front() is called on it below.
  if (!windows_text || windows_text->empty() || windows->size() > 32'767) {
    return fail(FileError::Untrusted);
  }
  // This machine's Windows folder lies under its root: its Windows path is on the system drive.
  if (windows_text->front() == '/') {
    auto mapped = system_drive_path(*windows_text);
    if (!mapped) return fail(FileError::Untrusted);
    windows_text = std::move(*mapped);
  }
  // Splitting at the last backslash leaves the parent on the left and the folder name on the
  // right. As the left side must equal the repository path in full, a path one level deeper fails
  // the comparison.
  const std::size_t split = windows_path.rfind('\\');
  if (split == std::string_view::npos ||
      !same_ignoring_ascii_case(windows_path.substr(0, split),
                                *windows_text + "\\System32\\DriverStore\\FileRepository")) {
    return fail(FileError::Untrusted);
  }
  const std::string_view name = windows_path.substr(split + 1);
  constexpr std::string_view kPrefix = "quorvanwfpv1gen2.inf_amd64_";
  // The size is fixed before the prefix is cut: the prefix plus 16 characters. With the loop
  // below, an ending of "0123456789abcdef" passes, while 15 digits or a "g" among them fail.
  // Letter case does not matter in either part.
  if (!utf16_from_utf8(name) || name.size() != kPrefix.size() + 16 ||
      !same_ignoring_ascii_case(name.substr(0, kPrefix.size()), kPrefix)) {
    return fail(FileError::Untrusted);
  }
  for (char c : name.substr(kPrefix.size())) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return fail(FileError::Untrusted);
  }
  auto policy = new_system_directory_acl_policy();
  if (!policy) return fail(policy.error());
  auto installer = sid_from_string(kTrustedInstallerSid);
  if (!installer) return fail(FileError::Untrusted);
  // The installer's account is added to the owners the system policy already accepts, and applies
  // to this policy object alone.
  policy->owners.push_back(std::move(installer).value());
  // Makes open_child_named refuse to create anything below this folder or to open a file in it for
  // writing.
  policy->read_only = true;
  return ProtectedDirectory::open_local_ntfs_path(windows_path, std::move(policy).value(), false);
}

}  // namespace quorvan::platform

namespace quorvan::platform {
namespace {

// The limits are 512 MiB for a file opened at an exact size and 8 MiB for one read whole into
// memory.
constexpr std::uint64_t kExactFileLimit = 536'870'912;
constexpr std::uint64_t kReadLimit = 8'388'608;

base::Result<std::uint64_t, FileError> size_of(const FileHandle& handle) {
  struct stat st {};
  if (::fstat(handle.get(), &st) != 0) return fail(FileError::Persistence);
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

// Gives the free functions below one place to reach the private state of folders and files and to
// build a ProtectedFile from a handle that has already been checked.
struct ProtectedChildOpen {
  static const DirectoryAclPolicy* policy(const ProtectedDirectory& directory) {
    return directory.policy_ ? &*directory.policy_ : nullptr;
  }
  static const FileHandle& leaf(const ProtectedDirectory& directory) { return directory.handle_; }
  static std::uint64_t length(const ProtectedFile& file) { return file.length_; }
  // Stores the folder as a plain pointer and does not own it. A file made with a folder must not
  // outlive it, and the folder must not be moved meanwhile, because revalidate_protected_file
  // follows the pointer.
  static ProtectedFile make(FileHandle handle, FileIdentity identity,
                            const ProtectedDirectory* directory, std::uint64_t length,
                            std::string_view name = {}) {
    ProtectedFile file;
    file.handle_ = std::move(handle);
    file.identity_ = identity;
    file.directory_ = directory;
    file.length_ = length;
    file.name_ = std::string(name);
    return file;
  }

  // The read-write child opens: the folder's leaf judged under its policy, and the file under
  // `file_policy` (the folder's when none).
  static base::Result<std::optional<ProtectedFile>, FileError> child(
      const ProtectedDirectory& directory, std::string_view name, ChildDisposition disposition,
      const DirectoryAclPolicy* file_policy, std::uint32_t share_mode,
      bool read_only_access = false) {
    const DirectoryAclPolicy* folder_policy = policy(directory);
    if (folder_policy == nullptr) return fail(FileError::Untrusted);
    // Without a policy of its own the file is both created and judged under the folder's.
    if (file_policy == nullptr) file_policy = folder_policy;
    if (auto ok = verify_handle_acl_or_system_default(*folder_policy, directory.handle_); !ok) {
      return fail(ok.error());
    }
    auto opened = open_child_at(directory.handle_, name, false, disposition, *file_policy,
                                read_only_access, share_mode);
    if (!opened) return fail(opened.error());
    if (!*opened) return std::optional<ProtectedFile>{};
    // A file that already existed keeps its own access list, so it must pass the policy here. The
    // check runs for new files as well, and a refusal leaves such a file in the folder.
    if (auto ok = verify_handle_acl_or_system_default(*file_policy, **opened); !ok) {
      return fail(ok.error());
    }
    auto identity = query_checked_file_identity(**opened, false);
    if (!identity) return fail(identity.error());
    if (identity->device != directory.identity_.device) return fail(FileError::Untrusted);
    // No folder and a length of 0 are recorded, so revalidate_protected_file refuses a file from
    // here with Untrusted. These files are meant to be written, and a fixed length would not hold
    // for them.
    return std::optional<ProtectedFile>{make(std::move(**opened), *identity, nullptr, 0)};
  }
};

// Opens a file whose length the caller knows beforehand, from 1 byte up to the limit; an empty
// file cannot be opened this way. The handle is read-only and shares reading alone. The returned
// file remembers folder, name and length, so it can be checked again later.
base::Result<ProtectedFile, FileError> open_protected_file_exact_size(
    const ProtectedDirectory& directory, std::string_view name, std::uint64_t expected_length) {
  if (expected_length < 1 || expected_length > kExactFileLimit) {
    return fail(FileError::Evidence);
  }
  const DirectoryAclPolicy* policy = ProtectedChildOpen::policy(directory);
  if (policy == nullptr) return fail(FileError::Untrusted);
  if (auto ok = directory.revalidate(); !ok) return fail(ok.error());
  auto opened = open_child_at(ProtectedChildOpen::leaf(directory), name, false, ChildDisposition::open, *policy,
                              true, file_share::kRead);
  if (!opened) return fail(opened.error());
  if (!*opened) return fail(FileError::Persistence);
  auto identity = query_checked_file_identity(**opened, false);
  if (!identity) return fail(identity.error());
  if (identity->device != directory.identity().device) return fail(FileError::Binding);
  auto size = size_of(**opened);
  if (!size) return fail(size.error());
  if (*size != expected_length) return fail(FileError::Binding);
  ProtectedFile file =
      ProtectedChildOpen::make(std::move(**opened), *identity, &directory, expected_length, name);
  // The new object goes through the full later check once before it is handed out, which also
  // confirms that the name still leads to the opened file.
  if (auto ok = revalidate_protected_file(file); !ok) return fail(ok.error());
  return file;
}

// Confirms that a file opened earlier is still the same one, in the same folder, under the same
// name and with the same length. The folder is checked first, since the file is judged under the
// folder's policy. It needs a file made with its folder; others are Untrusted.
base::Result<void, FileError> revalidate_protected_file(const ProtectedFile& file) {
  const ProtectedDirectory* directory = file.directory_;
  if (directory == nullptr || !directory->policy_) return fail(FileError::Untrusted);
  if (auto ok = directory->revalidate(); !ok) return fail(ok.error());
  // It passed its access check when it was opened: failing it now is a change.
  if (auto ok = verify_handle_acl_or_system_default(*directory->policy_, file.handle_); !ok) {
    return fail(ok.error() == FileError::Untrusted ? FileError::Binding : ok.error());
  }
  auto folder = query_checked_file_identity(directory->handle_, true);
  if (!folder) return fail(folder.error());
  if (*folder != directory->identity_) return fail(FileError::Binding);
  auto identity = query_checked_file_identity(file.handle_, false);
  if (!identity) return fail(identity.error());
  if (*identity != file.identity_) return fail(FileError::Binding);
  // Windows refuses to rename a file held without delete sharing; this platform does not, so
  // another file could have been put under the held one's name.
  if (!file.name_.empty()) {
    struct stat named {};
    if (::fstatat(directory->handle_.get(), file.name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        identity_of(named) != file.identity_) {
      return fail(FileError::Binding);
    }
  }
  auto size = size_of(file.handle_);
  if (!size) return fail(size.error());
  // Compares the length only; a change of content that keeps the length does not show here.
  if (*size != file.length_) return fail(FileError::Binding);
  return {};
}

// The file is checked before and after the read, so a change of identity, access list, name or
// length around it discards the bytes. For a recorded length of 10 up to 11 bytes are read, and
// any count but 10 is Binding.
base::Result<std::vector<std::uint8_t>, FileError> read_protected_file_contents(
    const ProtectedFile& file) {
  if (auto ok = revalidate_protected_file(file); !ok) return fail(ok.error());
  // One byte of slack shows a file that grew.
  auto bytes = read_from_zero(file.handle(), ProtectedChildOpen::length(file) + 1);
  if (!bytes) return fail(bytes.error());
  if (bytes->size() != ProtectedChildOpen::length(file)) return fail(FileError::Binding);
  if (auto ok = revalidate_protected_file(file); !ok) return fail(ok.error());
  return bytes;
}

// Opens and reads a small file in one call. The file is judged under `file_policy` and the folder
// under its own policy, so a file may have other rules than the folder it lies in. Size,
// identities and access lists are taken before the read and compared after it, and the bytes are
// returned only when they agree.
base::Result<ProtectedRead, FileError> read_protected_file(const ProtectedDirectory& directory,
                                                           std::string_view name,
                                                           std::uint64_t limit,
                                                           std::uint32_t share_mode,
                                                           const DirectoryAclPolicy& file_policy) {
  if (limit < 1 || limit > kReadLimit) return fail(FileError::Evidence);
  if (ProtectedChildOpen::policy(directory) == nullptr) return fail(FileError::Untrusted);
  if (auto ok = directory.revalidate(); !ok) return fail(ok.error());
  const FileHandle& leaf = ProtectedChildOpen::leaf(directory);
  auto folder = query_checked_file_identity(leaf, true);
  if (!folder) return fail(folder.error());
  if (*folder != directory.identity()) return fail(FileError::Binding);
  auto opened = open_child_at(leaf, name, false, ChildDisposition::open, file_policy, true,
                              share_mode);
  if (!opened) return fail(opened.error());
  if (!*opened) return fail(FileError::Persistence);
  const FileHandle& handle = **opened;
  if (auto ok = verify_handle_acl_or_system_default(file_policy, handle); !ok) {
    return fail(ok.error());
  }
  auto identity = query_checked_file_identity(handle, false);
  if (!identity) return fail(identity.error());
  if (identity->device != folder->device) return fail(FileError::Untrusted);
  auto size = size_of(handle);
  if (!size) return fail(size.error());
  if (*size > limit) return fail(FileError::Evidence);
  // `limit` is at most 8 MiB, so adding 1 cannot overflow and the buffer stays small. The extra
  // byte shows a file that grew past the size seen a moment before.
  auto bytes = read_from_zero(handle, limit + 1);
  if (!bytes) return fail(bytes.error());
  if (bytes->size() != *size) return fail(FileError::Evidence);
  auto after = size_of(handle);
  if (!after) return fail(after.error());
  if (*after != *size) return fail(FileError::Evidence);
  // Judged again after the read: a folder or file changed meanwhile is not the one read.
  if (auto ok = directory.revalidate(); !ok) return fail(ok.error());
  if (auto ok = verify_handle_acl_or_system_default(file_policy, handle); !ok) {
    return fail(ok.error());
  }
  auto folder_after = query_checked_file_identity(leaf, true);
  auto identity_after = query_checked_file_identity(handle, false);
  if (!folder_after || *folder_after != *folder || !identity_after ||
      *identity_after != *identity) {
    return fail(FileError::Binding);
  }
  // `handle` refers into `opened`, so the move comes after its last use. The file keeps the size
  // as its length and points at `directory`, which has to outlive it. A later
  // revalidate_protected_file judges it under the folder's policy and not under `file_policy`.
  return ProtectedRead{std::move(*bytes),
                       ProtectedChildOpen::make(std::move(**opened), *identity, &directory, *size,
                                                name)};
}

// Reads the whole file from its beginning, wherever the handle's position is, and leaves that
// position alone. More than 8 MiB, or a size that changes during the read, is a Journal error; a
// failed system call stays Persistence.
base::Result<std::vector<std::uint8_t>, FileError> read_handle_to_end_capped(
    const FileHandle& handle) {
  const auto journal = FileError::Journal;
  auto size = size_of(handle);
  if (!size) return fail(size.error());
  if (*size > kReadLimit) return fail(journal);
  auto bytes = read_from_zero(handle, kReadLimit + 1);
  if (!bytes) return fail(bytes.error());
  if (bytes->size() != *size) return fail(journal);
  return bytes;
}

// Opens an existing file for reading and writing under the folder's policy, with a share mode of
// 0. A missing file is an empty optional, which callers have to tell apart from an error.
base::Result<std::optional<ProtectedFile>, FileError> open_protected_child_if_present(
    const ProtectedDirectory& directory, std::string_view name) {
  return ProtectedChildOpen::child(directory, name, ChildDisposition::open, nullptr, 0);
}

base::Result<std::optional<ProtectedFile>, FileError> open_protected_child_under(
    const ProtectedDirectory& directory, std::string_view name, ChildDisposition disposition,
    const DirectoryAclPolicy& file_policy, std::uint32_t share_mode) {
  return ProtectedChildOpen::child(directory, name, disposition, &file_policy, share_mode);
}

// The handle is read-only, which open_child_named allows for existing files alone, hence the fixed
// `open` disposition. Other holders may share reading.
base::Result<std::optional<ProtectedFile>, FileError> open_protected_child_for_reading(
    const ProtectedDirectory& directory, std::string_view name,
    const DirectoryAclPolicy& file_policy) {
  return ProtectedChildOpen::child(directory, name, ChildDisposition::open, &file_policy,
                                   file_share::kRead, true);
}

// For callers that need a file and not an optional one. With `create_new` a taken name fails, even
// one differing only in case; without it a missing file fails. Both come back as Persistence.
base::Result<ProtectedFile, FileError> open_protected_child_file(
    const ProtectedDirectory& directory, std::string_view name, bool create_new) {
  auto file = ProtectedChildOpen::child(
      directory, name, create_new ? ChildDisposition::create : ChildDisposition::open, nullptr, 0);
  if (!file) return fail(file.error());
  if (!*file) return fail(FileError::Persistence);
  return std::move(**file);
}

}  // namespace quorvan::platform
