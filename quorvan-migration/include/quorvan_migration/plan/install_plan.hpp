#pragma once

// The store side of a fresh install's plan: the reservation that claims the machine for one
// payload and boot, the inventory re-taken around the plan's changes, the new store with its
// anchor, the binding of that store to the reservation and the boot, and the Install Resume
// service that will carry the install across a restart. Every step either passes or ends with
// its error; nothing is rolled back, so a later run of the same plan finishes the work.

#include <array>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "quorvan_migration/migration_error.hpp"
#include "quorvan_migration/recovery/boot_witness.hpp"
#include "quorvan_migration/plan/install_reservation.hpp"
#include "quorvan_migration/store/install_store.hpp"

namespace quorvan::migration {

// What an install operation lends the plan for its whole run.
struct InstallPlanContext {
  std::filesystem::path payload_directory;
  // Empty until the reservation is taken; the journal identities and the binding re-check it.
  std::optional<BootWitness> boot_witness;
  // Set when this run created the store (with the new store's installation id), cleared by
  // the binding once it has judged whether the bound store is that very store.
  bool created_store = false;
  Id16 created_store_installation{};
};

// What the plan hands back: the bound store and the reservation, held open for the rest of the
// operation.
struct BoundInstall {
  ProtectedInstallStore store;
  InstallReservation reservation;
};

// The store is the store of this fresh install: the reservation still the reserved file, the
// store's checkpoint readable and no write of it left unfinished (Persistence), and its current
// journal fresh, without removal, of the reservation's transaction and candidate (Binding).
base::Result<void, MigrationError> check_fresh_store_binding(const InstallReservation& reservation,
                                                             ProtectedInstallStore& store);

// The reservation with its sub-stages: the inventory (whose refusal is set aside only while an
// Install Resume service already exists, an install this installer began), the boot witness
// opened or created, then the reservation for the expected payload in that boot. On success the
// context holds the new witness.
base::Result<InstallReservation, MigrationError> reserve_install(InstallPlanContext& context);

// The inventory taken again against the reservation: the strict earlier-service detection (the
// Install Resume service probed first), the install evidence recorded in the store folder, then
// the reservation itself.
base::Result<void, MigrationError> observe_install_inventory(const InstallReservation& reservation);

// Transaction, boot and candidate, 64 bytes, the boot read again from the context's witness
// (Evidence without one).
base::Result<std::array<std::uint8_t, 64>, MigrationError> derive_journal_identities(
    const InstallPlanContext& context, const InstallReservation& reservation);
// The first journal record of a fresh install built from those identities, validated.
base::Result<Journal, MigrationError> first_install_journal(
    const std::array<std::uint8_t, 64>& identities);

// A new store in `directory`: its anchor (a fresh random installation id, the identities of the
// folder, its parent and the anchor file, and `first`), then the store opened on it. `first` must
// be the first record of a fresh install (Journal); a folder already holding "storage.ready" is
// Binding. An anchor left by a cut-off run is never overwritten here.
base::Result<ProtectedInstallStore, MigrationError> create_install_store(
    platform::ProtectedDirectory directory, const Journal& first);

// The existing store of this install (before any driver step; Binding otherwise) or a new one
// created with `first`; either must then pass the fresh-store check.
base::Result<ProtectedInstallStore, MigrationError> open_install_store(
    InstallPlanContext& context, const InstallReservation& reservation, const Journal& first);

// Binds the open store to this reservation and boot: "public-boot.origin" written with the
// store's anchor, the journal moved to a new boot when the machine restarted before any driver
// step (RestartNotObserved in a later phase), the store proved to be the one this run created or
// else its driver step's context checked, then the Install Resume service bound to it.
base::Result<void, MigrationError> bind_install_store(InstallPlanContext& context,
                                                      ProtectedInstallStore& store,
                                                      InstallReservation& reservation);

// ---- the Install Resume service ----

// [1, expected payload digest, the service's command line, the store folder's identity].
base::Result<std::string, MigrationError> encode_install_resume_intent(
    const Digest32& expected, std::string_view command, const DirectoryId& store_directory);

// Writes "public-resume.intent", then creates the service for automatic start under LocalSystem
// with its protected access list, or re-secures the stopped service an interrupted run left (a
// differing registration is Binding, one not stopped PendingOperation); the final probe accepts
// only a stopped service.
base::Result<void, MigrationError> register_install_resume_service();

// The registration proved again with its access list, then "public-resume.binding" written.
base::Result<void, MigrationError> bind_install_resume_service(ProtectedInstallStore& store);

// [1, installation, transaction, candidate, the store's anchor bytes as byte values, the
// service's command line]: what "public-resume.binding" must hold for this store.
base::Result<std::string, MigrationError> derive_install_resume_binding(
    ProtectedInstallStore& store);
std::string encode_install_resume_binding(const Id16& installation, const Id16& transaction,
                                          const Digest32& candidate, std::string_view anchor,
                                          std::string_view command);
// Writes the binding under the store's exclusive use (held already: Persistence).
base::Result<void, MigrationError> write_public_resume_binding(ProtectedInstallStore& store,
                                                               std::string_view bytes);

// Writes "public-abandon.intent" the same way, under the store's exclusive use.
base::Result<void, MigrationError> write_public_abandon_intent(ProtectedInstallStore& store,
                                                               std::string_view bytes);

}  // namespace quorvan::migration
