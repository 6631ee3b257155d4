#pragma once

// The Install Resume service's journal steps: which step a fresh install's phase asks for and
// which observation completes it, the settle step that records the running boot, the forward
// step that moves a fresh install one phase on, and the names of the client transaction backups
// the removal may clear.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "quorvan_migration/store/install_journal.hpp"
#include "quorvan_migration/migration_error.hpp"
#include "quorvan_migration/records/store_records.hpp"

namespace quorvan::migration {

// The step a record's phase asks for: 0 quiesce, 1 install_driver, 2 verify_driver,
// 3 install_components, 4 verify_pair, 5 migrate_preferences, 6 reconcile_policy, 7 committed.
// The record's own error when it is not valid; UnsupportedOrigin for a record that is not a fresh
// install's or carries a removal; Transition for a phase after committed. "await_restart" asks
// for no step (its caller returns before asking): Transition.
base::Result<std::uint32_t, MigrationError> install_step_kind(const Journal& record);

// True when `observation_kind` is the one `step_kind` requires (reconcile_policy takes 0 or 1;
// committed takes none).
bool observation_fits_step(std::uint32_t step_kind, std::uint32_t observation_kind);

class ProtectedInstallStore;

// The journal record a settle left stored and what the Install Resume service does next: 14 the
// journal awaits a restart, 16 the install is committed, 17 it was rolled back, else the
// record's phase number.
struct ResumeOutcome {
  Journal record;
  std::uint32_t action = 0;
};
std::uint32_t resume_action_of(JournalPhase phase);

// Commits the journal record that belongs to the boot the witness reads now, between two proofs
// that the store's boot origin is unchanged. A journal of another boot is RestartNotObserved
// unless it awaits the restart; one awaiting a restart in this boot is left as it is (14). The
// witness must read the same boot at the end (Binding); a busy or sealed store is Persistence.
base::Result<ResumeOutcome, MigrationError> settle_journal_for_boot(ProtectedInstallStore& store);

struct InstallReservation;

// The Install Resume service's first step in a run: brings the journal into line with the boot
// the machine is in now. The resume evidence is the install's reservation, whose held file
// records the transaction and candidate setup handed over with. The store, the evidence and the
// store's boot origin are proved unchanged (Persistence for a busy or sealed store, Binding for
// a journal that is not the evidence's fresh install); a journal written in this boot goes
// straight to the settle step. After a restart: a phase past the driver step has its installed
// files proved again from `payload_directory` and the restart recorded; "await_restart" settles;
// "quiesce" or "install_driver" read the driver step's markers, and with the driver step begun
// "quiesce" is PendingOperation while "install_driver" lets the runtime services come to rest
// and commits the driver step as done across the restart; without it the existing installation
// is bound again and the restart recorded. "committed" and later phases are RestartNotObserved.
// The boot witness must read the same boot at every re-check (Binding). Ends with the settle
// step, whose outcome it returns.
base::Result<ResumeOutcome, MigrationError> reconcile_journal_with_boot(
    ProtectedInstallStore& store, const std::filesystem::path& payload_directory,
    InstallReservation& evidence);

class InstallContinuation;
struct ContinuationBinding;

// The kind of observation a phase check's evidence is: 3 quiesced, 4 driver installed, 5 driver
// verified, 6 components installed, 7 pair verified, 8 preferences migrated, 1 policy
// reconciled; none for the removal's evidence, which fits no install step.
std::optional<std::uint32_t> observation_kind_of(const JournalEvidence& evidence);

inline constexpr std::string_view kTerminalRequiresHandoff =
    "terminal_requires_owning_read_only_handoff";

// One phase of a fresh install in the boot it was written in: the store and the journal checked
// (Persistence, UnsupportedOrigin, Binding for a candidate that is not `expected`), the boot the
// continuation's witness reads (RestartNotObserved), the handoff binding proved, the phase's
// check run and its observation fitted to the step (Evidence; UnsupportedPair while the step's
// work is not done), the binding proved again, and the successor committed and found stored.
// Returns the phase reached, or 14 when the journal awaits a restart. A committed journal is
// ContractAbsent kTerminalRequiresHandoff before anything is observed.
base::Result<std::uint32_t, MigrationError> advance_fresh_install_step(
    ProtectedInstallStore& store, InstallContinuation& continuation, const Digest32& expected);

// The store's installation and journal are still those of `binding` (Binding; Persistence for a
// busy or sealed store), the witness still reads its boot (RestartNotObserved), and the handoff
// binding holds.
base::Result<void, MigrationError> recheck_install_step_binding(ProtectedInstallStore& store,
                                                                InstallContinuation& continuation,
                                                                const ContinuationBinding& binding);

// "Gen2-Client-Transaction-" and 32 lower-case hexadecimal digits, nothing else.
bool is_client_transaction_name(std::string_view name);

}  // namespace quorvan::migration
