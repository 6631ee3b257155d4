#pragma once

// The security descriptor of a file or folder, read and set on its open handle (GetSecurityInfo
// and SetSecurityInfo for the file object kind). Each object keeps its own descriptor; one that
// was never given one has the descriptor its owner and mode stand for: the owner's account SID
// as owner and group, and an inherited (unprotected) list granting the owner, the group's
// members (as Users) and everyone the read and write sets their mode bits allow.

#include <cstdint>

#include "base/result.hpp"
#include "platform/security/caller_identity.hpp"
#include "platform/files/file_handle.hpp"

namespace quorvan::platform {

// Win32 error on failure: ERROR_INVALID_HANDLE for a closed handle, ERROR_INVALID_SECURITY_DESCR
// for a stored descriptor that does not read back, ERROR_ACCESS_DENIED when it cannot be read.
base::Result<ObjectSecurity, std::uint32_t> query_file_security(const FileHandle& handle);
// Replaces the object's descriptor: 0, or the Win32 error.
std::uint32_t set_file_security(const FileHandle& handle, const ObjectSecurity& security);

// FILE_ATTRIBUTE_OFFLINE: the data lies in remote storage. Like the descriptor, this attribute,
// which Linux files do not have, is kept with the object itself.
inline constexpr std::uint32_t kFileAttributeOffline = 0x1000;
// The attributes kept with the object beyond what the file system shows (0 when none were set);
// ERROR_INVALID_HANDLE for a closed handle.
base::Result<std::uint32_t, std::uint32_t> query_kept_file_attributes(const FileHandle& handle);
std::uint32_t set_kept_file_attributes(const FileHandle& handle, std::uint32_t attributes);

}  // namespace quorvan::platform
