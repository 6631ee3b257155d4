#pragma once

// The marker files beside the store's own files: each binds one fact of an install step to the
// installation, the journal's transaction and the candidate, and is checked byte for byte against
// bytes rebuilt from the store, under the store's exclusive use.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/files/protected_files.hpp"
#include "quorvan_migration/plan/install_context.hpp"
#include "quorvan_migration/store/install_store.hpp"

namespace quorvan::migration {

inline constexpr std::string_view kDriverIntentMarker = "public-driver.intent";
inline constexpr std::string_view kDriverNativeMarker = "public-driver.native";
inline constexpr std::string_view kDriverOutcomeMarker = "public-driver.outcome";
inline constexpr std::string_view kInitialStateMarker = "public-initial-state.ready";
inline constexpr std::string_view kVerifierIntentMarker = "public-verifier.intent";
inline constexpr std::string_view kResumeBindingMarker = "public-resume.binding";
inline constexpr std::string_view kBootOriginMarker = "public-boot.origin";
inline constexpr std::uint64_t kBootOriginLimit = 4096;

// [1, installation, transaction, candidate] with byte arrays of decimal numbers, no spaces.
std::string encode_marker_binding(const Id16& installation, const Id16& transaction,
                                  const Digest32& candidate);

// Makes the named file of `dir` hold exactly `bytes`: a matching prefix stays, the rest is
// appended and flushed, the whole file is read back and compared; a longer or different file is
// Binding, an I/O failure Persistence.
base::Result<void, MigrationError> write_exact_file_at(const platform::ProtectedDirectory& dir,
                                                       std::string_view name,
                                                       std::string_view bytes);

// Writes the initial-state marker while the journal is in "migrate_preferences", and in every
// phase reads it back and requires `content`; returns the marker's open file.
base::Result<platform::ProtectedFile, MigrationError> write_initial_state_marker(
    ProtectedInstallStore& store, const Journal& current, std::string_view content);
base::Result<void, MigrationError> record_verifier_intent(ProtectedInstallStore& store);
base::Result<void, MigrationError> verify_public_resume_binding(ProtectedInstallStore& store,
                                                                std::string_view expected);
base::Result<void, MigrationError> verify_public_boot_origin(ProtectedInstallStore& store,
                                                             std::string_view expected);
base::Result<void, MigrationError> verify_store_file_content(ProtectedInstallStore& store,
                                                             const platform::ProtectedFile& file,
                                                             std::string_view expected);
// Re-checks the handles the open store holds: the anchor and the ready marker readable by the
// recovery service, the folder listable by it, and each slot-pair file under the store-file
// policy and writable by it. The first failure is returned (Untrusted for an access list, Persistence
// for a store in use); success changes nothing.
base::Result<void, MigrationError> recheck_open_store(ProtectedInstallStore& store);
// True when the driver step of the store's binding has begun, false when no driver marker
// exists; PendingOperation when the markers belong to another binding or are incomplete.
base::Result<bool, MigrationError> probe_public_driver_markers(ProtectedInstallStore& store);

// The driver package step of the context's binding, run under its three markers so that a run
// cut anywhere is finished by the next one and the installation itself is never repeated: the
// installation is made only while no marker exists and the driver service is not registered.
// Returns the installation's restart flag. A combination of markers from which the native call's
// outcome cannot be known is PendingOperation, one that contradicts itself Binding; a recorded
// native failure is Native "DiInstallDriverW" with its code.
base::Result<bool, MigrationError> run_public_driver_step(ProtectedInstallStore& store,
                                                          const InstallContext& context);
// The driver step of the context's binding is complete and its markers final (PendingOperation
// otherwise).
base::Result<void, MigrationError> confirm_public_driver_outcome(ProtectedInstallStore& store,
                                                                 const InstallContext& context);

}  // namespace quorvan::migration
