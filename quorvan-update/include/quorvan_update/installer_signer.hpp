#pragma once

// Whether an installer may run: a valid, timestamped signature whose signer certificate is one of
// the caller's allowed thumbprints (SHA-1, 40 upper-case hexadecimal characters).

#include <filesystem>
#include <span>
#include <string>

#include "base/result.hpp"

namespace quorvan::quorvan_update {

// The signer certificate's thumbprint of a verified, timestamped signature, or the first refusal:
// "Authenticode verification failed (0x<8 digits>)", "no Authenticode signer", "the signature has
// no timestamp".
base::Result<std::string> inspect_installer_signer(const std::filesystem::path& file);
// The thumbprint must equal one entry byte for byte: "installer signed by an unexpected
// certificate (<thumbprint>)" otherwise, an empty list included.
base::Result<void> verify_installer_signer(const std::filesystem::path& file,
                                           std::span<const std::string> allowed);

}  // namespace quorvan::quorvan_update
