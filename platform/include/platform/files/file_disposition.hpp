#pragma once

// An object opened by its path as CreateFileW opens it with backup semantics and without
// following a reparse point (a folder as well as a file, and a link as itself), and an open object
// deleted by its disposition, as SetFileInformationByHandle does it: first the extended form,
// whose POSIX semantics remove the name at once, and the classic form where the extended one is
// refused. Linux removes by name: the name removed is the one the open object bears now, and only
// while it still names that object, and a file's signature kept beside it ("<name>.p7s") goes
// with it. Each form can be refused from a test through the machine
// root's fault points "FileDispositionInfoEx" and "FileDispositionInfo".

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/result.hpp"
#include "platform/files/file_handle.hpp"

namespace quorvan::platform {

namespace win32 {
inline constexpr std::uint32_t kDirNotEmpty = 145;
}  // namespace win32

namespace file_disposition {
inline constexpr std::uint32_t kDelete = 0x1;
inline constexpr std::uint32_t kPosixSemantics = 0x2;
inline constexpr std::uint32_t kIgnoreReadonlyAttribute = 0x10;
}  // namespace file_disposition

// Win32 error on failure: ERROR_FILE_NOT_FOUND for a missing name, ERROR_PATH_NOT_FOUND for a
// missing folder on the way, ERROR_ACCESS_DENIED, and ERROR_SHARING_VIOLATION when another open
// does not share what `access` takes or takes what `share_mode` denies (a link is never shared).
base::Result<FileHandle, std::uint32_t> open_object_no_follow(const std::filesystem::path& path,
                                                              std::uint32_t access,
                                                              std::uint32_t share_mode);

// The same for the child `name` of an open folder, opened relative to it (so no link on the way
// is followed either); ERROR_INVALID_NAME for a name that is empty, "." or "..", or holds a slash.
base::Result<FileHandle, std::uint32_t> open_child_object_no_follow(const FileHandle& folder,
                                                                    std::string_view name,
                                                                    std::uint32_t access,
                                                                    std::uint32_t share_mode);

// FileDispositionInfoEx with `flags`: 0, ERROR_INVALID_PARAMETER for flags without delete or
// without POSIX semantics (the model has no deletion at close), ERROR_DIR_NOT_EMPTY for a folder
// that still holds entries, ERROR_ACCESS_DENIED for an object whose name is gone or names another.
std::uint32_t set_file_disposition_ex(const FileHandle& handle, std::uint32_t flags);
// FileDispositionInfo with delete set: the same answers; the name goes at once here, where
// Windows removes it with the last handle.
std::uint32_t set_file_disposition(const FileHandle& handle);

}  // namespace quorvan::platform
