#pragma once

// A program file's signature as one comparable record: whether its detached signature verifies
// against the configured publisher roots, the signer's leaf digest, and whether the signer carries
// a verified timestamp token over its signature. A signature that does not verify is a value in
// the record, not an error; errors are failures to run the inspection at all.

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>

#include "base/result.hpp"
#include "platform/security/crypto.hpp"
#include "platform/file_error.hpp"
#include "platform/files/protected_files.hpp"

namespace quorvan::platform {

struct AuthenticodeInspection {
  std::int32_t verify_status = 0;  // 0 verified, else the trust-verification code
  std::int32_t close_status = 0;   // 0 when the verification state closed cleanly
  bool signer_present = false;
  Sha256Digest leaf_sha256{};  // meaningful only with signer_present
  bool timestamped = false;
  Sha1Digest leaf_sha1{};  // the signer certificate's thumbprint, with signer_present
  friend bool operator==(const AuthenticodeInspection&, const AuthenticodeInspection&) = default;
};

// Inspects the open file against its own signature ("<final path>.p7s") and the configured
// publisher roots. Persistence when the file cannot be rewound, Untrusted when its final path
// cannot be resolved or is 32,768 characters or longer.
base::Result<AuthenticodeInspection, FileError> inspect_file_authenticode(
    const ProtectedFile& file);
// The same against the roots in `roots_pem_file`.
base::Result<AuthenticodeInspection, FileError> inspect_file_authenticode_with_roots(
    const ProtectedFile& file, const std::filesystem::path& roots_pem_file);

// A member file against a catalog: the catalog is a signed list of member tags (the member's
// SHA-256 as 64 upper-case hexadecimal digits, one a line). A member not listed has a non-zero
// verify status. Persistence when the member cannot be rewound, Evidence when it cannot be
// hashed, Untrusted when a final path cannot be resolved.
base::Result<AuthenticodeInspection, FileError> inspect_catalog_member_authenticode(
    const ProtectedFile& member, const ProtectedFile& catalog,
    const std::filesystem::path& roots_pem_file);

// Verified, closed cleanly, a signer with a timestamp, and its leaf among `allowed` (an empty
// list allows nothing).
bool authenticode_signer_allowed(const AuthenticodeInspection& inspection,
                                 std::span<const Sha256Digest> allowed);

}  // namespace quorvan::platform
