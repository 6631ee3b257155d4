#include "quorvan_update/installer_signer.hpp"

#include <algorithm>
#include <cstdio>

#include "platform/files/protected_files.hpp"
#include "platform/security/signature_inspection.hpp"

namespace quorvan::quorvan_update {
namespace {

std::string verification_failed(std::uint32_t code) {
  char text[48];
  std::snprintf(text, sizeof text, "Authenticode verification failed (0x%08X)", code);
  return text;
}

std::string upper_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (const auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace

base::Result<std::string> inspect_installer_signer(const std::filesystem::path& file) {
  auto folder = platform::ProtectedDirectory::open(file.parent_path());
  if (!folder) {
    return base::fail("cannot open the installer's folder: " +
                      folder.error().display());
  }
  auto opened = folder.value().open_file(file.filename().string(), false);
  if (!opened) {
    return base::fail("cannot open the installer: " +
                      opened.error().display());
  }
  auto inspected = platform::inspect_file_authenticode(opened.value());
  if (!inspected) {
    return base::fail("cannot inspect the installer's signature: " +
                      inspected.error().display());
  }
  const platform::AuthenticodeInspection& inspection = inspected.value();
  if (inspection.verify_status != 0) {
    return base::fail(verification_failed(static_cast<std::uint32_t>(inspection.verify_status)));
  }
  if (!inspection.signer_present) return base::fail("no Authenticode signer");
  if (!inspection.timestamped) return base::fail("the signature has no timestamp");
  return upper_hex(inspection.leaf_sha1);
}

base::Result<void> verify_installer_signer(const std::filesystem::path& file,
                                           std::span<const std::string> allowed) {
  auto thumbprint = inspect_installer_signer(file);
  if (!thumbprint) return base::fail(thumbprint.error());
  if (std::find(allowed.begin(), allowed.end(), thumbprint.value()) == allowed.end()) {
    return base::fail("installer signed by an unexpected certificate (" + thumbprint.value() + ")");
  }
  return {};
}

}  // namespace quorvan::quorvan_update
