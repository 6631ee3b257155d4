#pragma once

// The removal engine's entry, as the recovery tool's removal and uninstall commands call it:
// one removal run of the installation this recovery program belongs to, ending in the journal
// phase it reached. It proves the caller, the store, the installed files, the privilege, the
// boot witness, the services and the driver package, closes the user-facing programs, stops and
// holds the route service, has the Protection Recovery service drain the driver, proves
// everything again, finds the drain recorded and hands over to the continuation. A store that
// opens only through its anchor goes on with the removal it records, or begins one when the
// driver service is gone. An installer's removal first clears what an earlier admission reclaim
// left, and is refused ("successor_worker_refused") while the full store opens. A store without
// a removal record whose driver is still registered goes through the successor check for an
// unloaded driver; when that refuses, an installer's removal disables the services and asks for
// the restart, and a public removal drains the driver from the anchor view as from the full
// store, registering the route and recovery services again where their registration does not
// prove and leaving the route's restart held on failure.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "quorvan_migration/migration_error.hpp"
#include "platform/processes/process_identity.hpp"
#include "quorvan_migration/recovery/boot_witness.hpp"
#include "quorvan_migration/operations/driver_install.hpp"
#include "quorvan_migration/plan/install_context.hpp"
#include "quorvan_migration/removal/removal_context.hpp"
#include "quorvan_migration/records/store_records.hpp"
#include "quorvan_migration/store/store_snapshot.hpp"

namespace quorvan::migration {

inline constexpr std::string_view kRecoveryProgramName = "QuorvanRecovery.exe";

base::Result<JournalPhase, migration::MigrationError> run_removal_engine(const RemovalOrigin& origin,
                                                                        bool public_flag);

// The caller of a public removal is the Boundary folder's recovery program (the image path
// compared with ASCII letters folded; Untrusted otherwise); of any other origin a process that
// still runs. A process that has ended is PendingOperation.
base::Result<void, migration::MigrationError> verify_removal_caller(
    std::uint8_t origin, const platform::ProcessHandle& process);

// This process, opened, elevated, still running and the removal's caller as above: its handle.
base::Result<platform::ProcessHandle, migration::MigrationError> open_removal_caller(
    std::uint8_t origin);

// For the public origin with `public_flag` only: the user-facing programs closed, else the
// detail "games_running" and RouteBusy. A client that cannot be looked for does not stop it.
base::Result<void, migration::MigrationError> close_client_before_removal(
    std::uint8_t origin, bool public_flag, std::chrono::steady_clock::time_point start);

// The store a removal proves and drains through: the full store held open, or, when it no
// longer opens fully, the store as read through its anchor and ledger. What the removal began
// from (the installation, its transaction and release) is taken from the view.
struct RemovalStoreView {
  std::optional<ProtectedStoreSnapshot> full;
  std::optional<StoreReading> anchor;
  Id16 installation{};
  Id16 transaction{};
  Digest32 release{};

  static RemovalStoreView of_full_store(ProtectedStoreSnapshot store);
  static RemovalStoreView of_anchor(StoreReading reading);
};

// The view still shows what the removal took from it: the full store file for file, or the
// store read again through its anchor to the same installation and current record
// (PendingOperation otherwise). Released (a full store gone), Persistence.
base::Result<void, migration::MigrationError> recheck_removal_store(const RemovalStoreView& view);

// What a removal has proved and holds before it stops the route service: the installed record
// (its file holding the route transition lock), the Boundary folder and its seven members held
// open, the removal privilege, the boot witness and the service manager. Released in reverse
// order, the privilege put back by its guard.
struct RemovalPreparationState {
  InstalledInstallRecord record;
  platform::ProtectedDirectory boundary;
  std::vector<HeldMember> member_files{};
  std::optional<RemovalPrivilegeGuard> privilege{};
  std::optional<BootWitness> witness{};
  std::optional<platform::ScManagerHandle> service_manager{};
};
struct RemovalPreparation {
  std::unique_ptr<RemovalPreparationState> state;
};

// On either view: the store unchanged, the record of the view's release read and locked, the
// Boundary folder, the members verified, held and their
// signatures checked, the privilege taken, the boot witness ensured, only the product's services
// registered and the driver installed from its package. The first failure is the result and
// everything taken so far is released.
base::Result<RemovalPreparation, migration::MigrationError> prepare_store_removal(
    const RemovalStoreView& view);

// The removal's continuation from the store as recorded: the caller, the recorded release
// against the origin and the removal context are proved, the driver retirement moves on as far
// as it goes (`public_flag` is the opt-in to an unload without a restart), and the privilege is
// put back, its failure replacing the result. A store whose current record holds no removal is
// Evidence.
base::Result<JournalPhase, migration::MigrationError> continue_public_removal(
    const RemovalOrigin& origin, bool public_flag);
// The first removal records of a store whose driver service is gone and which records no
// removal yet (a committed store or one with a removal is Binding): the context opened, the
// driver package in the driver store found (or none), the journal moved to the removal's
// clean-up, the removal recorded under the namespace proof, the package recorded for a
// retirement without a drain (the same package found before and after each record), then the
// retirement moved on without an unload.
base::Result<JournalPhase, migration::MigrationError> begin_public_removal(
    const StoreReading& view, const RemovalOrigin& origin);
// A successor's retirement once the driver is proved gone and the admission reclaim is done:
// as the records above, on the context the successor check opened, with every product service
// disabled in the strict form after the removal is recorded, and the retirement moved on
// without the unload opt-in. A committed store or one that records a removal is Binding.
base::Result<JournalPhase, migration::MigrationError> begin_successor_retirement(
    const StoreReading& view, const RemovalContext& context);

}  // namespace quorvan::migration
