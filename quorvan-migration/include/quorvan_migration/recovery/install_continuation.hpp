#pragma once

// The store-guarded drive of an interrupted install up to "committed": one continuation step at
// a time, at most sixteen, the store re-checked before each and the result proved against the
// store, the boot and the route service's handoff afterwards.

#include <cstdint>

#include "base/result.hpp"
#include "quorvan_migration/recovery/boot_witness.hpp"
#include "quorvan_migration/store/install_journal.hpp"
#include "quorvan_migration/store/install_store.hpp"
#include "quorvan_migration/records/store_records.hpp"

namespace quorvan::migration {

// A continuation step's answer when a restart is now required; phases answer as themselves.
inline constexpr std::uint32_t kRestartRequiredAnswer = 14;
inline constexpr std::uint32_t kMostRepeatedContinuationSteps = 15;

// What the handoff and the committed check are proved against.
struct ContinuationBinding {
  Id16 installation{};
  Digest32 candidate{};
  Id16 transaction{};
  Id16 boot{};
  std::uint64_t sequence = 0;
  friend bool operator==(const ContinuationBinding&, const ContinuationBinding&) = default;
};

// The boot witness of a fresh install, bound to the store's installation and the journal's
// transaction and candidate: the first phases prove with it that the machine was not restarted.
struct FreshInstallWitness {
  BootWitness witness;
  Id16 installation{};
  Id16 transaction{};
  Digest32 candidate{};
};

// What an install continuation holds across its steps, as the drive uses it. The recovery tool
// owns the continuation (its handoff, privilege guard, initial-state marker and boot witness);
// the drive only calls these.
class InstallContinuation {
 public:
  virtual ~InstallContinuation() = default;
  // One step under its own checks: the phase reached, or kRestartRequiredAnswer.
  virtual base::Result<std::uint32_t, MigrationError> advance(ProtectedInstallStore& store,
                                                              const Digest32& trusted) = 0;
  // The running boot, read again from the boot witness.
  virtual base::Result<Id16, MigrationError> recheck_boot() = 0;
  virtual base::Result<void, MigrationError> verify_handoff_binding(
      const ContinuationBinding& binding) = 0;
  // Releases what the continuation holds.
  virtual base::Result<void, MigrationError> close() = 0;
  virtual base::Result<JournalPhase, MigrationError> verify_committed(
      const ContinuationBinding& binding) = 0;

  // The recovery tool's check of each install phase after quiesce, whose result the phase's
  // evidence carries.
  // Keeps the fresh install's witness that the quiesce check opened, for the phases after it.
  virtual void keep_fresh_install_witness(FreshInstallWitness witness) = 0;
  // The driver step with its markers: whether the driver change needs a restart.
  virtual base::Result<bool, MigrationError> run_install_driver_phase(
      ProtectedInstallStore& store) = 0;
  // The installed driver alone (`pair` unset) or the driver and the route service together.
  virtual base::Result<PairObservation, MigrationError> open_verified_install_pair(
      ProtectedInstallStore& store, bool pair) = 0;
  virtual base::Result<void, MigrationError> install_components_phase(
      ProtectedInstallStore& store) = 0;
  virtual base::Result<std::array<bool, 3>, MigrationError> migrate_preferences_phase(
      ProtectedInstallStore& store) = 0;
  virtual base::Result<PairObservation, MigrationError> reconcile_policy_phase(
      ProtectedInstallStore& store) = 0;
};

// Drives the continuation until the journal is "committed" (proved) or "await_restart"; the
// store is closed at the end whatever the result.
base::Result<JournalPhase, MigrationError> continue_install_to_commit(
    ProtectedInstallStore store, InstallContinuation& continuation, const Digest32& trusted);

// The proof of the journal's current phase, from that phase's check: in "quiesce" the store, the
// fresh machine (the Install Resume service allowed) and the fresh install's witness, which the
// continuation keeps; in the later phases the continuation's check. A check's failure is
// returned unchanged; "committed" or any phase after it has nothing to prove (Transition).
base::Result<JournalEvidence, MigrationError> collect_phase_evidence(
    InstallContinuation& continuation, ProtectedInstallStore& store, JournalPhase phase);

// In "quiesce" or "install_driver" of a fresh install only (else Binding): the existing witness,
// whose boot must be the journal's (else RestartNotObserved), bound and then checked.
base::Result<FreshInstallWitness, MigrationError> open_fresh_install_witness(
    ProtectedInstallStore& store);
// The binding against the store (Binding), the boot (RestartNotObserved), the fresh-machine
// check with the Install Resume service allowed and the install evidence check, then the boot
// once more.
base::Result<void, MigrationError> check_fresh_install_witness(const FreshInstallWitness& witness,
                                                               ProtectedInstallStore& store);

}  // namespace quorvan::migration
