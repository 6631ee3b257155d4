#pragma once

// Protected directories and files: a folder is opened by walking its path one component at a
// time without following symbolic links, its owner and mode are checked, and it is held open;
// files inside it are opened relative to that handle, again without following links, and their
// identity (device and inode) and size are checked before and after every read.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/file_handle.hpp"
#include "platform/migration_error.hpp"

namespace quorvan::platform {

struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

class ProtectedFile {
 public:
  FileIdentity identity() const { return identity_; }
  const FileHandle& handle() const { return handle_; }

  // The current size, after checking that the open file is still the plain file it was.
  base::Result<std::uint64_t, MigrationError> checked_size() const;
  // Only its owner may read it: a file readable by its group or by everyone is Untrusted (this
  // platform's files carry an owner and a mode, not an access list).
  base::Result<void, MigrationError> check_owner_only_readers() const;
  // Reads from offset 0 at most `limit` + 1 bytes; a read whose length differs from `expected`
  // is Evidence. The identity is checked again after the read.
  base::Result<std::vector<std::uint8_t>, MigrationError> read_from_start(
      std::uint64_t limit, std::uint64_t expected) const;
  // Writes all of `data` from offset 0, truncates to its length and flushes it to disk.
  base::Result<void, MigrationError> overwrite(std::string_view data) const;

 private:
  friend class ProtectedDirectory;
  FileHandle handle_;
  FileIdentity identity_;
};

struct ProtectedRead {
  std::vector<std::uint8_t> bytes;
  ProtectedFile file;
};

class ProtectedDirectory {
 public:
  // Opens an absolute folder path; each component is opened without following links.
  static base::Result<ProtectedDirectory, MigrationError> open(const std::filesystem::path& path);
  // Like open, but creates the missing components (mode 0700) first.
  static base::Result<ProtectedDirectory, MigrationError> open_creating(
      const std::filesystem::path& path);

  const std::filesystem::path& path() const { return path_; }
  FileIdentity identity() const { return identity_; }

  // The path still leads to the folder held open.
  base::Result<void, MigrationError> revalidate() const;

  // Opens an existing plain file of the folder for reading, or for reading and writing.
  base::Result<ProtectedFile, MigrationError> open_file(std::string_view name, bool writable) const;
  // Creates a plain file (mode 0600) that must not exist yet.
  base::Result<ProtectedFile, MigrationError> create_file(std::string_view name) const;

  // Removes the named file when it is still the file of `expected` identity (never a file put
  // in its place); Binding when it is another, Persistence when it cannot be removed.
  base::Result<void, MigrationError> remove_file(std::string_view name,
                                                 const FileIdentity& expected) const;

  // Removes the named empty child folder when it is still the folder of `expected` identity;
  // Binding when it is another object, Persistence when it cannot be removed (not empty).
  base::Result<void, MigrationError> remove_empty_folder(std::string_view name,
                                                         const FileIdentity& expected) const;

  // Moves the named child (a file or a folder) into `target` under `new_name` without replacing
  // anything there, when it is still the object of `expected` identity: 0, or the errno of the
  // refused move (EEXIST when `new_name` is taken). Binding when the child is another object or
  // is gone, Untrusted for a name that is not a plain child name.
  base::Result<int, MigrationError> move_child(std::string_view name, const FileIdentity& expected,
                                               const ProtectedDirectory& target,
                                               std::string_view new_name) const;

  // Re-checks the folder, opens the file, refuses one above `limit` bytes (Evidence) and returns
  // its whole content with the open file.
  base::Result<ProtectedRead, MigrationError> read_file(std::string_view name,
                                                        std::uint64_t limit) const;

 private:
  FileHandle handle_;
  FileIdentity identity_;
  std::filesystem::path path_;
};

}  // namespace quorvan::platform
