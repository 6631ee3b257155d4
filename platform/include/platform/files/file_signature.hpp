#pragma once

// Publisher checks of files: a file's publisher is the signer of its detached signature (a CMS
// signature in "<file>.p7s", DER or PEM), verified against the configured publisher roots. The
// failures carry the trust-verification codes the callers report.

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/result.hpp"
#include "platform/files/file_handle.hpp"

namespace quorvan::platform {

inline constexpr std::uint32_t kTrustNoSignature = 0x800B0100;    // TRUST_E_NOSIGNATURE
inline constexpr std::uint32_t kTrustBadDigest = 0x80096010;      // TRUST_E_BAD_DIGEST
inline constexpr std::uint32_t kTrustUntrustedRoot = 0x800B0109;  // CERT_E_UNTRUSTEDROOT
inline constexpr std::uint32_t kTrustReadFailure = 0x0000001E;    // ERROR_READ_FAULT

struct SignatureFailure {
  std::uint32_t code = 0;
  std::string message;
};

// The detached signature that belongs to `file`.
std::filesystem::path signature_path_of(const std::filesystem::path& file);

// The configured publisher roots: "ProgramData/Quorvan/publisher-roots.pem" under the machine root.
base::Result<std::filesystem::path, SignatureFailure> publisher_roots_path();

// The signer's simple display name (common name, else organisation) when the signature over the
// bytes read from the open file `content` verifies against the roots in `roots_pem`.
base::Result<std::string, SignatureFailure> read_signed_publisher(
    const FileHandle& content, const std::filesystem::path& signature,
    const std::filesystem::path& roots_pem);

// The same with the file's own signature and the configured roots.
base::Result<std::string, SignatureFailure> read_authenticode_publisher(
    const FileHandle& content, const std::filesystem::path& file);

// The same for the file at `file`, opened for reading without following a final link.
base::Result<std::string, SignatureFailure> read_file_publisher(const std::filesystem::path& file);

}  // namespace quorvan::platform
