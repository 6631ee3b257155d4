#pragma once

// The SHA-256 of an open file's whole content, read from offset 0 in 64 KiB blocks.

#include "base/result.hpp"
#include "platform/security/crypto.hpp"
#include "platform/file_error.hpp"
#include "platform/files/protected_files.hpp"

namespace quorvan::platform {

// Persistence when a seek or read fails.
base::Result<Sha256Digest, FileError> sha256_of_open_file(const ProtectedFile& file);

}  // namespace quorvan::platform
