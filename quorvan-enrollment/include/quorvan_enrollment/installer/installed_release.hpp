#pragma once

// The installed release: "public-install.json" names every file of the release with its size,
// SHA-256 and expected signer, and carries the configuration trust anchor. The record is trusted
// only through its SHA-256, which the caller holds from a trusted source (the candidate the
// protected install store records, or the trusted digest of the current operation), and the
// files it names are trusted only through the record.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_types/configuration_authority.hpp"
#include "platform/files/protected_files.hpp"
#include "quorvan_enrollment/enrollment/credential_store.hpp"
#include "quorvan_enrollment/installer/install_store_view.hpp"
#include "quorvan_migration/plan/install_context.hpp"
#include "quorvan_migration/records/install_records.hpp"
#include "v1_data_plane/configuration_store.hpp"

namespace quorvan::quorvan_enrollment {

inline constexpr std::string_view kInstallRecordFile = "public-install.json";
inline constexpr std::uint64_t kInstallRecordLimit = 65'536;
inline constexpr std::uint64_t kTrustInputLimit = 262'144;

// The trusted SHA-256 of "public-install.json" for the operation running on this thread; the
// operation sets it for its duration and clears it afterwards. Empty on every other thread.
std::optional<Digest32>& trusted_digest_override();

// The release record's check is the install library's.
using migration::verify_install_record;

// A payload file opened by its path: missing, unopenable, empty or above `limit` is Evidence,
// a read failure Persistence.
Outcome<std::string> read_payload_file_bounded(const std::filesystem::path& path,
                                               std::uint64_t limit);

// "gen2-boundary.json" against the record: schema 1, abi 5, the authority's baseline, and one
// entry per boundary role naming its member's path, size and digest. A malformed manifest is
// Evidence, an entry that names other bytes Binding.
Outcome<void> verify_boundary_manifest(std::string_view bytes,
                                       const migration::InstallRelease& release);

// The initial contents of the configuration store's four rotation files: data slot 0 (the
// encoded configuration frame), data slot 1 (empty), selector 0 and selector 1.
using InitialConfigurationFiles = v1_data_plane::InitialConfigurationStore;

// "approved-configuration.json" accepted under `authority` now, encoded as the first state of a
// store that holds only it; any refusal is Evidence.
Outcome<InitialConfigurationFiles> verify_install_approved_configuration(
    std::string_view configuration, const api_types::Authority& authority);

// The route service's trust inputs as installed, every file held open while the value lives.
struct InstalledTrustInputs {
  migration::InstallRelease release;
  std::string service_ca_certificate;
  platform::ProtectedDirectory gen2;
  platform::ProtectedDirectory boundary;
  std::vector<platform::ProtectedFile> kept;  // the record, the CA and the permit key
};

// Reads the record from the Gen2 folder and the service CA and permit key from the Boundary
// folder; each trust file must be its member's bytes and the authority's digest (Binding).
Outcome<InstalledTrustInputs> load_installed_trust_inputs(platform::ProtectedDirectory gen2,
                                                          platform::ProtectedDirectory boundary,
                                                          const Digest32& expected);

// The trust inputs of the installation the store describes, under this thread's trusted digest:
// none set is Untrusted, a busy store Persistence, a digest other than the store's candidate
// Binding. The store is read again after the files.
Outcome<InstalledTrustInputs> load_installed_service_trust(const InstallStoreView& store);

// "ProgramData/Quorvan/Gen2" and its "Boundary" folder under the machine root.
Outcome<std::filesystem::path> installed_gen2_folder();

}  // namespace quorvan::quorvan_enrollment
