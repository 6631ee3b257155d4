#pragma once

// The device identity's credential files under ProgramData\Quorvan\Gen2\Credentials: two identity
// slots, two selector files naming the selected slot, and the retirement marker that freezes
// them. An identity is replaced by writing the unused slot, then both selectors in turn, so the
// store never lacks one complete readable identity.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/files/protected_files.hpp"
#include "quorvan_enrollment/enrollment/credential_records.hpp"
#include "quorvan_migration/store/credential_selector.hpp"
#include "quorvan_migration/migration_error.hpp"

namespace quorvan::quorvan_enrollment {

using migration::MigrationError;
template <class T>
using Outcome = base::Result<T, MigrationError>;

inline constexpr std::string_view kIdentityFiles[2] = {"identity0.dpapi", "identity1.dpapi"};
inline constexpr std::string_view kSelectorFiles[2] = {"identity-selector0", "identity-selector1"};
inline constexpr std::string_view kRetirementMarker = "credential-retirement.intent";
inline constexpr std::uint64_t kIdentityFileLimit = 131'072;
inline constexpr std::uint64_t kSealedLimit = 65'536;
// The longest lifetime, expires_at less not_before in seconds, of an identity we install.
inline constexpr std::uint64_t kIdentityLifetimeLimit = 86'700;

// Domain text of the sealing entropy of private keys.
inline constexpr std::string_view kPrivateKeyDomain = "quorvan-gen2-credential-key/1";

// ProgramData\Quorvan, ProgramData\Quorvan\Gen2 and its Credentials folder.
base::Result<std::filesystem::path, MigrationError> quorvan_data_path();
base::Result<std::filesystem::path, MigrationError> credentials_path();

// The private-key domain text, a zero byte, then the installation identifier.
std::vector<std::uint8_t> credential_entropy(const Id16& installation);

// Machine-scoped sealing of 1 to 65,536 bytes under entropy of at most 65,536 bytes; every
// failure is Evidence.
Outcome<std::vector<std::uint8_t>> seal_credential_bytes(std::span<const std::uint8_t> plaintext,
                                                         std::span<const std::uint8_t> entropy);
Outcome<std::vector<std::uint8_t>> unseal_credential_bytes(std::span<const std::uint8_t> sealed,
                                                           std::span<const std::uint8_t> entropy);

// The rotation's files as the installer holds them: rotated and read by
// `migration::rotate_selected_credential` and `migration::read_selected_credential`.
class CredentialSlotSet final : public migration::CredentialRotationFiles {
 public:
  const platform::ProtectedDirectory& directory() const { return directory_; }
  // Slot files are 0 and 1, selector files 2 and 3.
  const platform::ProtectedFile& file(std::size_t index) const { return files_[index]; }
  bool read_only() const { return read_only_; }

  // At most 131,072 bytes (else Evidence); an index other than 0 or 1 is Binding.
  Outcome<std::string> read(migration::RotationFileKind kind, unsigned index) const override;
  // Untrusted for a read-only set.
  Outcome<void> write(migration::RotationFileKind kind, unsigned index,
                      std::string_view bytes) const override;

 private:
  friend Outcome<CredentialSlotSet> open_credential_slot_set(platform::ProtectedDirectory, bool);
  CredentialSlotSet(platform::ProtectedDirectory directory,
                    std::vector<platform::ProtectedFile> files, bool read_only)
      : directory_(std::move(directory)), files_(std::move(files)), read_only_(read_only) {}
  platform::ProtectedDirectory directory_;
  std::vector<platform::ProtectedFile> files_;
  bool read_only_;
};

Outcome<CredentialSlotSet> open_credential_slot_set(platform::ProtectedDirectory directory,
                                                    bool read_only);

struct LoadedIdentity {
  Selection selection;
  Record record;
  Sealed sealed;
};
Outcome<LoadedIdentity> load_selected_identity(const CredentialSlotSet& set,
                                               const Id16& installation);

// Checks an installed identity against its own sealed request, at its own not_before: an
// expired identity passes.
base::Result<void, MigrationError> verify_installed_issued_identity(
    const Issued& issued, const Binding& binding, const Id16& request, const Id16& installation,
    std::string_view key_pem, std::string_view ca_pem);

// Authorization while "credential-retirement.intent" exists in `credentials`.
base::Result<void, MigrationError> refuse_during_retirement(
    const platform::ProtectedDirectory& credentials);

Outcome<std::optional<platform::ProtectedDirectory>> open_existing_credentials_directory();
Outcome<bool> identity_selector_present(const platform::ProtectedDirectory& credentials);
Outcome<bool> identity_credential_installed();

// Whether a credential may be written in the install store's journal phase.
Outcome<bool> assess_credential_write_state(std::uint8_t phase, bool renewal, bool default_flag);

}  // namespace quorvan::quorvan_enrollment
