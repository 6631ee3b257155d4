#pragma once

// Protected directories and files: a folder is opened by walking its path one component at a
// time without following symbolic links, its owner and mode are checked, and it is held open;
// files inside it are opened relative to that handle, again without following links, and their
// identity (device and inode) and size are checked before and after every read.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/files/directory_acl_policy.hpp"
#include "platform/file_error.hpp"
#include "platform/files/file_handle.hpp"

namespace quorvan::platform {

struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of an open object that is what it must be: Untrusted for a link (a reparse
// point), an object pending deletion, a folder where a file is expected or the other way round,
// and a file with other than exactly one link.
base::Result<FileIdentity, FileError> query_checked_file_identity(const FileHandle& handle,
                                                                  bool expect_directory);

// How a child is opened: existing only, new only, or either.
enum class ChildDisposition : std::uint8_t { open, create, open_if };

// Opens the child `name` of the open folder `parent` without following a link, as NtCreateFile
// relative to a folder handle: the name is looked up ignoring case, and a folder or file the open
// creates receives the policy's descriptor. A folder is opened for listing and reading its
// attributes and descriptor; a file for reading (`read_only_access`, existing files only) or for
// reading and writing through to the disk. `share_mode` is the open's share mode (a folder's is
// its policy's, or wider). No handle when `disposition` is open and the name is absent.
// Untrusted for a mode the policy or the kind does not allow (a read-only policy opens only
// existing folders, or files read only), a name Windows refuses, a name that matches two entries
// but for case, and an object that is not what it must be; Persistence for a failed open (a name
// already taken for create, a sharing violation included).
base::Result<std::optional<FileHandle>, FileError> open_child_at(
    const FileHandle& parent, std::string_view name, bool is_directory,
    ChildDisposition disposition, const DirectoryAclPolicy& policy, bool read_only_access,
    std::uint32_t share_mode);

// A text for a Windows call as UTF-16 with one terminating zero: Untrusted for a text that is not
// valid UTF-8, holds a zero or is longer than 32,000 units.
base::Result<std::u16string, FileError> encode_wide_bounded(std::string_view text);

// STATUS_OBJECT_NAME_COLLISION: a rename that would replace an existing name.
inline constexpr std::uint32_t kStatusObjectNameCollision = 0xC0000035;
// The NT status a rename by handle reports for the errno of a refused rename.
std::uint32_t nt_status_of_rename(int error);

class ProtectedDirectory;

// A caller's check of a child opened for its removal, run before the child is deleted.
using RemovalCheck =
    std::function<base::Result<void, FileError>(const ProtectedDirectory&, const FileHandle&)>;

class ProtectedFile {
 public:
  FileIdentity identity() const { return identity_; }
  const FileHandle& handle() const { return handle_; }

  // The current size, after checking that the open file is still the plain file it was.
  base::Result<std::uint64_t, FileError> checked_size() const;
  // Only its owner may read it: a file readable by its group or by everyone is Untrusted (this
  // platform's files carry an owner and a mode, not an access list).
  base::Result<void, FileError> check_owner_only_readers() const;
  // Reads from offset 0 at most `limit` + 1 bytes; a read whose length differs from `expected`
  // is Evidence. The identity is checked again after the read.
  base::Result<std::vector<std::uint8_t>, FileError> read_from_start(std::uint64_t limit,
                                                                     std::uint64_t expected) const;
  // Writes all of `data` from offset 0, truncates to its length and flushes it to disk.
  base::Result<void, FileError> overwrite(std::string_view data) const;

 private:
  friend class ProtectedDirectory;
  friend base::Result<ProtectedFile, FileError> open_protected_file_exact_size(
      const ProtectedDirectory& directory, std::string_view name, std::uint64_t expected_length);
  friend base::Result<void, FileError> revalidate_protected_file(const ProtectedFile& file);
  friend struct ProtectedChildOpen;
  FileHandle handle_;
  FileIdentity identity_;
  // Set for a file of a policed folder opened at an exact size: the folder it lies in, which
  // must outlive it, and the length it must keep.
  const ProtectedDirectory* directory_ = nullptr;
  std::uint64_t length_ = 0;
  // The name it was opened by in that folder, which must still lead to it.
  std::string name_;
};

struct ProtectedRead {
  std::vector<std::uint8_t> bytes;
  ProtectedFile file;
};

class ProtectedDirectory {
 public:
  // Opens an absolute folder path; each component is opened without following links.
  static base::Result<ProtectedDirectory, FileError> open(const std::filesystem::path& path);
  // Like open, but creates the missing components (mode 0700) first.
  static base::Result<ProtectedDirectory, FileError> open_creating(
      const std::filesystem::path& path);

  // A local Windows path "X:\..." on an NTFS volume, walked from the volume's root one
  // component at a time without following links; every folder on the way is held open and the
  // folder is judged under `policy`. Relaxed, each folder on the way (and the folder itself)
  // must pass the policy in relaxed mode; strict, the folder itself must pass it in strict mode
  // and the ones on the way are judged when it is revalidated. Untrusted for a path of another
  // form, a ".." or a name Windows refuses, a link on the way or a check that fails; Persistence
  // for a missing folder; UnsupportedWindows for a remote volume or a file system other than
  // NTFS.
  static base::Result<ProtectedDirectory, FileError> open_local_ntfs_path(
      std::string_view windows_path, DirectoryAclPolicy policy, bool relaxed);

  // The folder `name` of `directory` (consumed), opened or created with the policy's descriptor,
  // under the same policy: the folder must pass the policy (relaxed) first, the child strictly,
  // and lie on the same volume (else Untrusted).
  friend base::Result<ProtectedDirectory, FileError> open_or_create_protected_subdirectory(
      ProtectedDirectory directory, std::string_view name);
  // A service's folder `name` of `directory` (consumed): created under the configuration folder
  // policy without the route service's write rights, judged under the policy with them when
  // `route_writes`, which it carries on; the route and recovery services must be able to read and
  // traverse it. Binding for a folder on another volume.
  friend base::Result<ProtectedDirectory, FileError> open_or_create_service_subdirectory(
      ProtectedDirectory directory, std::string_view name, bool route_writes);
  friend base::Result<ProtectedDirectory, FileError> open_gen2_configuration_directory();

  friend struct ProtectedChildOpen;
  friend base::Result<void, FileError> revalidate_protected_file(const ProtectedFile& file);

  const std::filesystem::path& path() const { return path_; }
  FileIdentity identity() const { return identity_; }
  // The folder's own open handle, and those of the folders on its way (the volume root first;
  // none for a folder opened without a policy), for the checks a caller runs on them.
  const FileHandle& handle() const { return handle_; }
  const std::vector<FileHandle>& ancestors() const { return ancestors_; }
  // The policy the folder was opened under, if any.
  const DirectoryAclPolicy* policy() const { return policy_ ? &*policy_ : nullptr; }

  // The path still leads to the folder held open. A folder opened under a policy must also
  // still pass it (strict), and every folder on its way must pass it in relaxed mode and still
  // be a plain folder.
  base::Result<void, FileError> revalidate() const;
  // The policy half of that check, without the path: the folder passes its policy (strict) and
  // every folder on its way, from the volume root down, passes it relaxed and is still a plain
  // folder. The identity of the folder's parent; Untrusted for a folder without a policy or with
  // no folder on its way.
  friend base::Result<FileIdentity, FileError> revalidate_protected_directory(
      const ProtectedDirectory& directory);

  // Opens an existing plain file of the folder for reading, or for reading and writing;
  // PendingOperation for writing a file a running program was started from.
  base::Result<ProtectedFile, FileError> open_file(std::string_view name, bool writable) const;
  // Creates a plain file (mode 0600) that must not exist yet; under a policy it carries the
  // policy's descriptor from the moment it has its name.
  base::Result<ProtectedFile, FileError> create_file(std::string_view name) const;
  // As above, carrying `descriptor` from the moment it has its name.
  base::Result<ProtectedFile, FileError> create_file(std::string_view name,
                                                     const ObjectSecurity& descriptor) const;

  // Removes the named file when it is still the file of `expected` identity (never a file put
  // in its place), and the signature kept beside it ("<name>.p7s"); Binding when it is another,
  // Persistence when it cannot be removed.
  base::Result<void, FileError> remove_file(std::string_view name,
                                            const FileIdentity& expected) const;

  // Removes the named empty child folder when it is still the folder of `expected` identity;
  // Binding when it is another object, Persistence when it cannot be removed (not empty).
  base::Result<void, FileError> remove_empty_folder(std::string_view name,
                                                    const FileIdentity& expected) const;

  // Moves the named child (a file or a folder) into `target` under `new_name` without replacing
  // anything there, when it is still the object of `expected` identity: the NT status of the
  // rename, 0 when done and STATUS_OBJECT_NAME_COLLISION when `new_name` is taken. Binding when
  // the child is another object or is gone, Untrusted for a name that is not a plain child name.
  base::Result<std::uint32_t, FileError> move_child(std::string_view name,
                                                    const FileIdentity& expected,
                                                    const ProtectedDirectory& target,
                                                    std::string_view new_name) const;
  // Moves the named file onto `new_name` in this folder, replacing a file of that name, when it
  // is still the file of `expected` identity, and flushes the folder so the move is on disk when
  // this returns (a write-through move). Binding when the child is another object or is gone,
  // Untrusted for a name that is not a plain child name, Persistence when the move or the flush
  // fails (a folder in the new name's place included).
  base::Result<void, FileError> replace_child(std::string_view name, const FileIdentity& expected,
                                              std::string_view new_name) const;
  // Flushes the folder's entries to disk: after a move, the move itself is durable.
  base::Result<void, FileError> flush() const;

  friend base::Result<std::optional<FileHandle>, FileError> open_child_for_removal(
      const ProtectedDirectory& directory, std::string_view name, bool is_directory,
      std::uint32_t access, std::uint32_t share_mode);
  friend base::Result<void, FileError> delete_protected_child_checked(
      const ProtectedDirectory& directory, std::string_view name, bool is_directory,
      const RemovalCheck& check);
  friend base::Result<std::uint32_t, FileError> rename_handle_into_directory(
      const ProtectedDirectory& directory, std::string_view name, const FileHandle& child,
      const FileHandle& target, std::string_view new_name);

  // Re-checks the folder, opens the file, refuses one above `limit` bytes (Evidence) and returns
  // its whole content with the open file.
  base::Result<ProtectedRead, FileError> read_file(std::string_view name,
                                                   std::uint64_t limit) const;

 private:
  base::Result<ProtectedFile, FileError> create_file_as(std::string_view name,
                                                        const ObjectSecurity* descriptor) const;

  FileHandle handle_;
  FileIdentity identity_;
  std::filesystem::path path_;
  // The volume root first, the folder's parent last; only for a folder opened under a policy.
  std::vector<FileHandle> ancestors_;
  std::optional<DirectoryAclPolicy> policy_;
};

// Access of the open that deletes a child: synchronize, read control, delete, read attributes.
inline constexpr std::uint32_t kRemovalAccess = 0x130080;
// The child `name` (a folder with `is_directory`) of a folder opened under a policy, opened for
// its removal relative to the folder without following a link, with `access` and `share_mode`;
// none when it is absent. Untrusted for a name that is empty, "." or "..", or holds a slash, a
// colon or a backslash, for a folder without a policy or that no longer passes it, and for a
// child that is not what it must be; PendingOperation for an open that fails (a sharing
// violation included).
base::Result<std::optional<FileHandle>, FileError> open_child_for_removal(
    const ProtectedDirectory& directory, std::string_view name, bool is_directory,
    std::uint32_t access, std::uint32_t share_mode);
// Deletes the child through an open taken with `kRemovalAccess` and no sharing, after `check`
// passed on it: a missing child is already deleted; the child must lie on the folder's volume
// (else Untrusted), and its name is removed only while it still names the checked object
// (else Binding). PendingOperation when it cannot be opened or removed (a folder that is not
// empty included). The child is left in place on every failure.
base::Result<void, FileError> delete_protected_child_checked(const ProtectedDirectory& directory,
                                                             std::string_view name,
                                                             bool is_directory,
                                                             const RemovalCheck& check);
// Moves the child `name` of `directory`, held open as `child` (by open_child_for_removal), into
// the folder held open as `target` under `new_name`, never replacing anything there: the NT status
// of the rename, 0 when done and STATUS_OBJECT_NAME_COLLISION when `new_name` is taken. Binding
// when the name no longer names the child held, Untrusted for a name that is not a plain child
// name.
base::Result<std::uint32_t, FileError> rename_handle_into_directory(
    const ProtectedDirectory& directory, std::string_view name, const FileHandle& child,
    const FileHandle& target, std::string_view new_name);
// The same with no check of the caller's.
base::Result<void, FileError> delete_protected_child(const ProtectedDirectory& directory,
                                                     std::string_view name, bool is_directory);
// The same whose check is the folder's policy, strict, on the child.
base::Result<void, FileError> delete_protected_child_acl_checked(
    const ProtectedDirectory& directory, std::string_view name, bool is_directory);
base::Result<FileIdentity, FileError> revalidate_protected_directory(
    const ProtectedDirectory& directory);
base::Result<ProtectedDirectory, FileError> open_or_create_protected_subdirectory(
    ProtectedDirectory directory, std::string_view name);
base::Result<ProtectedDirectory, FileError> open_or_create_service_subdirectory(
    ProtectedDirectory directory, std::string_view name, bool route_writes);

// The files of a folder opened under a policy, judged around every use. Untrusted for a folder
// without a policy.
//
// The file `name` of exactly `expected_length` bytes (1 to 512 MiB, else Evidence), opened for
// reading with read sharing and re-checked at once: Binding for another length or a file on
// another volume, Persistence when it is absent.
base::Result<ProtectedFile, FileError> open_protected_file_exact_size(
    const ProtectedDirectory& directory, std::string_view name, std::uint64_t expected_length);
// The folder chain, the file's access list, the folder's and the file's identities, the file's
// length and the name it was opened by are still those of the opening: Binding for another
// access list, identity or length, and for a name that no longer leads to the file held.
base::Result<void, FileError> revalidate_protected_file(const ProtectedFile& file);
// The whole file of an exact size, re-checked before and after; a read of another length (a file
// that grew included) is Binding.
base::Result<std::vector<std::uint8_t>, FileError> read_protected_file_contents(
    const ProtectedFile& file);
// Opens `name` for reading under `file_policy` with `share_mode` and reads it whole, at most
// `limit` bytes (1 to 8 MiB, else Evidence): Evidence for a longer file or one whose length
// changes while it is read, Untrusted for a file on another volume, Binding when the folder or
// the file changed by the end. The file stays open in the result.
base::Result<ProtectedRead, FileError> read_protected_file(const ProtectedDirectory& directory,
                                                           std::string_view name,
                                                           std::uint64_t limit,
                                                           std::uint32_t share_mode,
                                                           const DirectoryAclPolicy& file_policy);
// A store file read whole from its handle: Journal above 8 MiB or for a read of another length.
base::Result<std::vector<std::uint8_t>, FileError> read_handle_to_end_capped(
    const FileHandle& handle);
// An existing file of the folder opened for reading and writing through, with no sharing; none
// when it is absent. Untrusted for a file on another volume.
base::Result<std::optional<ProtectedFile>, FileError> open_protected_child_if_present(
    const ProtectedDirectory& directory, std::string_view name);
// As above, a file that must exist, or (`create_new`) one that must not and is created with the
// folder's descriptor: Persistence when it is absent or already there.
base::Result<ProtectedFile, FileError> open_protected_child_file(
    const ProtectedDirectory& directory, std::string_view name, bool create_new);
// As open_protected_child_if_present, with `disposition` and `share_mode`, the file judged under
// `file_policy` (a file the open creates receives its descriptor) while the folder is judged
// under its own.
base::Result<std::optional<ProtectedFile>, FileError> open_protected_child_under(
    const ProtectedDirectory& directory, std::string_view name, ChildDisposition disposition,
    const DirectoryAclPolicy& file_policy, std::uint32_t share_mode);

// An existing file of a folder opened under a policy, opened read only and shared for reading,
// the file judged under `file_policy` while the folder is judged under its own; none when it is
// absent.
base::Result<std::optional<ProtectedFile>, FileError> open_protected_child_for_reading(
    const ProtectedDirectory& directory, std::string_view name,
    const DirectoryAclPolicy& file_policy);

// A Windows folder path opened strictly under the system default policy.
base::Result<ProtectedDirectory, FileError> open_system_protected_directory(
    std::string_view windows_path);
// ProgramData\Quorvan\Gen2\Configuration, opened strictly under the configuration folder
// policy with the route service's write rights, which the folder must grant it.
base::Result<ProtectedDirectory, FileError> open_gen2_configuration_directory();
// A driver package's folder: only "quorvanwfpv1gen2.inf_amd64_" and 16 hexadecimal digits (in
// any case) directly under System32\DriverStore\FileRepository of the Windows folder, opened
// strictly and read only under the system default policy that also accepts TrustedInstaller as
// owner. Untrusted for any other path.
base::Result<ProtectedDirectory, FileError> open_driver_store_package_directory(
    std::string_view windows_path);

}  // namespace quorvan::platform
