#pragma once

// A fresh install claims the machine before its store journal exists: "public-install.reservation"
// in the store directory names the candidate, a new transaction, the boot, the store directory,
// the file itself and the user who owns the install. The file stays open for as long as the
// install or its resume runs, and every later step re-proves that the reservation, the store's
// journal and the machine still agree. Nothing here deletes the file.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/security/caller_identity.hpp"
#include "platform/files/protected_files.hpp"
#include "quorvan_migration/store/install_store.hpp"
#include "quorvan_migration/records/store_records.hpp"

namespace quorvan::migration {

inline constexpr std::string_view kInstallReservationFile = "public-install.reservation";
inline constexpr std::string_view kResumeIntentFile = "public-resume.intent";

struct InstallReservationRecord {
  std::uint32_t schema = 1;
  Digest32 candidate{};
  Id16 transaction{};
  Id16 boot{};
  DirectoryId directory;
  DirectoryId file;
  std::vector<std::uint8_t> owner;  // binary SID of the install's owner
  friend bool operator==(const InstallReservationRecord&, const InstallReservationRecord&) = default;
};

// Compact JSON, keys in the record's order (Evidence when it cannot be written).
base::Result<std::string, MigrationError> encode_install_reservation(
    const InstallReservationRecord& record);
// One object followed by nothing but white space; anything else is Evidence.
base::Result<InstallReservationRecord, MigrationError> parse_install_reservation(
    std::string_view bytes);

// The open reservation: the store directory, the record, the bytes read when it was taken and
// the file held open for the holder's life.
struct InstallReservation {
  platform::ProtectedDirectory directory;
  InstallReservationRecord record;
  std::string bytes;
  platform::ProtectedFile file;
};

// The user who owns the install: the process's own token user in session 0, else the user
// logged on to its session.
base::Result<platform::Sid, MigrationError> session_owner_sid();

// No other install has claimed the machine: no Install Resume service, no resume intent,
// anchor or ready marker in the store directory, no "Gen2" beside it (Binding otherwise). The
// store's parent, the product folder, must still pass the store's policy (relaxed); a store
// folder opened without a policy, so without a parent held, is Untrusted.
base::Result<void, MigrationError> verify_store_unclaimed(
    const platform::ProtectedDirectory& store_directory);
// Takes (or reuses, for the same candidate) the reservation in the boot the boot witness names.
base::Result<InstallReservation, MigrationError> reserve_public_install(const Digest32& candidate,
                                                                        const Id16& boot);
base::Result<void, MigrationError> verify_install_reservation(const InstallReservation& reservation);
// The store's journal belongs to the reservation: a fresh install without removal, of the
// reservation's transaction and candidate (Binding otherwise; Persistence for a store left
// unusable).
base::Result<void, MigrationError> check_journal_reservation(ProtectedInstallStore& store,
                                                             const InstallReservation& reservation);
// Reserves for the store's journal candidate in the running boot and proves the journal
// belongs to it.
base::Result<InstallReservation, MigrationError> reserve_install_for_store(
    ProtectedInstallStore& store);

// The machine, the driver store and the journal still agree with the reservation: the
// fresh-machine check (the install's own Install Resume service allowed), the install evidence,
// the fresh-machine check again, the reservation, then the journal.
base::Result<void, MigrationError> recheck_install_reservation(InstallReservation& reservation,
                                                               ProtectedInstallStore& store);
// The gate before the driver step of a fresh install: the reservation and journal agree, the
// journal is in "quiesce" or "install_driver" and no driver marker exists (PendingOperation
// otherwise), then the full re-check.
base::Result<void, MigrationError> check_fresh_install_ready(ProtectedInstallStore& store,
                                                             InstallReservation& reservation);

// The boot-origin step of an install continuation: the reservation still held and the store's
// journal its own, then "public-boot.origin" holding exactly the store's install anchor text
// (Binding on any difference).
base::Result<void, MigrationError> verify_boot_origin_marker(ProtectedInstallStore& store,
                                                             InstallReservation& reservation);

// The install context of the store's journal, opened from the continuation's payload folder,
// then the verification of the installed services that belongs to the journal's phase.
base::Result<void, MigrationError> verify_install_context_services(
    ProtectedInstallStore& store, const std::filesystem::path& payload_directory);
// The install context, a driver step begun for this journal (PendingOperation when not), then
// the observation of the installed driver: whether the driver change needs a restart.
base::Result<bool, MigrationError> continue_after_driver_intent(
    ProtectedInstallStore& store, const std::filesystem::path& payload_directory);

// After a restart in a phase past the driver step: the install context of the store's journal,
// opened from the payload folder, and the installed member files and driver package proved
// against its release.
base::Result<void, MigrationError> continue_installed_pair(
    ProtectedInstallStore& store, const std::filesystem::path& payload_directory);
// After a restart in "install_driver": the install context, a driver step begun for this journal
// (PendingOperation when not), then the runtime services left to come to rest with the store and
// the Boundary members proved again around the wait.
base::Result<void, MigrationError> quiet_services_after_driver_step(
    ProtectedInstallStore& store, const std::filesystem::path& payload_directory);

// The fresh-package check of the driver store, with "PublicInstallEvidence" as its evidence
// folder; its refusal is Evidence with the refusal's text as the thread's failure detail.
base::Result<void, MigrationError> ensure_public_install_evidence(
    const platform::ProtectedDirectory& store_directory);
base::Result<void, MigrationError> check_public_install_evidence();

}  // namespace quorvan::migration
