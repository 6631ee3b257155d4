#pragma once

// Share modes of open files and folders, as CreateFile and NtCreateFile apply them: each open
// states the data access it takes (read, write, delete) and the access it lets other opens of the
// same object take. An open is refused with ERROR_SHARING_VIOLATION when it would take an access
// that an open already held does not share, or would deny an access that one of them holds. The
// opens are known to every process that goes through this layer: each one is held as locks on the
// object itself, which the system drops when the last descriptor of that open is closed.

#include <cstdint>

#include "base/result.hpp"
#include "platform/files/file_handle.hpp"

namespace quorvan::platform {

namespace file_share {
inline constexpr std::uint32_t kRead = 1;
inline constexpr std::uint32_t kWrite = 2;
inline constexpr std::uint32_t kDelete = 4;
}  // namespace file_share

// Registers the open `handle` with the data access of `desired_access` (FILE_READ_DATA or
// FILE_EXECUTE read, FILE_WRITE_DATA or FILE_APPEND_DATA write, DELETE delete) and `share_mode`.
// An open that takes no data access is not judged. ERROR_SHARING_VIOLATION (32) on a conflict;
// two opens that race into a conflict may both be refused, never both admitted.
base::Result<void, std::uint32_t> claim_file_share(const FileHandle& handle,
                                                   std::uint32_t desired_access,
                                                   std::uint32_t share_mode);

}  // namespace quorvan::platform
