#include "quorvan_migration/recovery/install_continuation.hpp"

#include "quorvan_migration/plan/install_reservation.hpp"
#include "quorvan_migration/plan/install_stage.hpp"
#include "quorvan_migration/store/journal_rules.hpp"
#include "quorvan_migration/plan/public_earlier.hpp"
#include "quorvan_migration/removal/removal_journal.hpp"

namespace quorvan::migration {
namespace {

using Variant = MigrationError::Variant;

MigrationError plain(Variant v) { return MigrationError::plain(v); }

bool unusable(const ProtectedInstallStore& store) {
  const SlotPairState& slots = store.slots();
  return slots.poisoned || slots.ledger.poisoned || slots.ledger.pending;
}

base::Result<void, MigrationError> reload(ProtectedInstallStore& store) {
  auto checkpoint = load_store_checkpoint(store);
  if (!checkpoint.ok()) return base::fail(checkpoint.error());
  if (unusable(store)) return base::fail(MigrationError::Persistence);
  return {};
}

ContinuationBinding binding_now(const ProtectedInstallStore& store) {
  const Journal& journal = store.slots().ledger.tail;
  return {store.installation(), journal.candidate, journal.transaction, journal.boot,
          journal.sequence};
}

// Drives the journal to "committed" and proves it there.
base::Result<JournalPhase, MigrationError> drive(ProtectedInstallStore& store,
                                                 InstallContinuation& continuation,
                                                 const Digest32& trusted) {
  for (std::uint32_t step = 0; store.slots().ledger.tail.phase != JournalPhase::committed; ++step) {
    if (step > kMostRepeatedContinuationSteps) return base::fail(plain(Variant::Transition));
    if (step > 0 && unusable(store)) return base::fail(MigrationError::Persistence);
    // A failure names the step it happened in, not the last stage of the plan before it.
    set_install_stage(journal_phase_name(store.slots().ledger.tail.phase));
    auto answer = continuation.advance(store, trusted);
    if (!answer.ok()) return base::fail(answer.error());
    if (answer.value() == kRestartRequiredAnswer) return JournalPhase::await_restart;
    if (answer.value() > kRestartRequiredAnswer) return base::fail(plain(Variant::Transition));
  }
  set_install_stage(journal_phase_name(JournalPhase::committed));
  const Journal journal = store.slots().ledger.tail;
  if (auto valid = validate_journal_record(journal); !valid.ok()) return base::fail(valid.error());
  if (journal.origin != JournalOrigin::fresh || journal.removal) {
    return base::fail(plain(Variant::UnsupportedOrigin));
  }
  if (auto ok = reload(store); !ok.ok()) return base::fail(ok.error());
  if (is_zero(trusted) || trusted != store.slots().ledger.tail.candidate ||
      is_zero(store.installation())) {
    return base::fail(MigrationError::Binding);
  }
  auto boot = continuation.recheck_boot();
  if (!boot.ok()) return base::fail(boot.error());
  if (boot.value() != store.slots().ledger.tail.boot) {
    return base::fail(plain(Variant::RestartNotObserved));
  }
  if (auto handoff = continuation.verify_handoff_binding(binding_now(store)); !handoff.ok()) {
    return base::fail(handoff.error());
  }
  return JournalPhase::committed;
}

}  // namespace

base::Result<JournalPhase, MigrationError> continue_install_to_commit(
    ProtectedInstallStore store, InstallContinuation& continuation, const Digest32& trusted) {
  if (auto ok = reload(store); !ok.ok()) {
    (void)continuation.close();
    return base::fail(ok.error());
  }
  const ContinuationBinding start = binding_now(store);
  auto result = drive(store, continuation, trusted);
  if (auto closed = continuation.close(); !closed.ok()) {
    // What the continuation held may still be held: nothing it proved can be relied on.
    set_current_failure_detail("");
    return base::fail(plain(Variant::PendingOperation));
  }
  if (!result.ok()) return result;
  if (auto ok = reload(store); !ok.ok()) return base::fail(ok.error());
  const ContinuationBinding end = binding_now(store);
  if (end.installation != start.installation || end.transaction != start.transaction ||
      end.boot != start.boot || end.candidate != start.candidate || end.sequence < start.sequence ||
      store.slots().ledger.tail.phase != result.value()) {
    return base::fail(MigrationError::Binding);
  }
  if (result.value() == JournalPhase::committed) {
    // The committed finish opens the store itself: this run lets go of it first.
    { const ProtectedInstallStore released = std::move(store); }
    auto committed = continuation.verify_committed(end);
    if (!committed.ok()) return base::fail(committed.error());
    if (committed.value() != JournalPhase::committed) return base::fail(plain(Variant::Transition));
  }
  return result;
}

namespace {

// The store's journal after a checkpoint reload; Persistence for a store that cannot be used.
base::Result<Journal, MigrationError> reloaded_journal(ProtectedInstallStore& store) {
  if (auto checkpoint = load_store_checkpoint(store); !checkpoint.ok()) {
    return base::fail(checkpoint.error());
  }
  const SlotPairState& slots = store.slots();
  if (slots.poisoned || slots.ledger.poisoned || slots.ledger.pending) {
    return base::fail(MigrationError::Persistence);
  }
  return slots.ledger.tail;
}

bool fresh_before_driver(const Journal& journal) {
  return journal.origin == JournalOrigin::fresh && !journal.removal &&
         (journal.phase == JournalPhase::quiesce || journal.phase == JournalPhase::install_driver);
}

base::Result<void, MigrationError> same_boot(const BootWitness& witness, const Journal& journal) {
  auto boot = recheck_boot_witness(witness);
  if (!boot.ok()) return base::fail(boot.error());
  if (boot_identity_bytes(boot.value()) != journal.boot) {
    return base::fail(MigrationError::plain(MigrationError::Variant::RestartNotObserved));
  }
  return {};
}

}  // namespace

base::Result<FreshInstallWitness, MigrationError> open_fresh_install_witness(
    ProtectedInstallStore& store) {
  auto journal = reloaded_journal(store);
  if (!journal.ok()) return base::fail(journal.error());
  if (!fresh_before_driver(journal.value())) return base::fail(MigrationError::Binding);
  auto opened = ensure_boot_witness(false);
  if (!opened.ok()) return base::fail(opened.error());
  if (auto same = same_boot(opened.value(), journal.value()); !same.ok()) {
    return base::fail(same.error());
  }
  FreshInstallWitness witness{std::move(opened).value(), store.installation(),
                              journal.value().transaction, journal.value().candidate};
  if (auto checked = check_fresh_install_witness(witness, store); !checked.ok()) {
    return base::fail(checked.error());
  }
  return witness;
}

base::Result<void, MigrationError> check_fresh_install_witness(const FreshInstallWitness& witness,
                                                               ProtectedInstallStore& store) {
  auto journal = reloaded_journal(store);
  if (!journal.ok()) return base::fail(journal.error());
  if (witness.installation != store.installation() ||
      witness.transaction != journal.value().transaction ||
      witness.candidate != journal.value().candidate) {
    return base::fail(MigrationError::Binding);
  }
  if (auto same = same_boot(witness.witness, journal.value()); !same.ok()) return same;
  if (!fresh_before_driver(journal.value())) return base::fail(MigrationError::Binding);
  if (auto fresh = verify_fresh_machine(true); !fresh.ok()) return fresh;
  if (auto evidence = check_public_install_evidence(); !evidence.ok()) return evidence;
  auto again = reloaded_journal(store);
  if (!again.ok()) return base::fail(again.error());
  return same_boot(witness.witness, again.value());
}

base::Result<JournalEvidence, MigrationError> collect_phase_evidence(
    InstallContinuation& continuation, ProtectedInstallStore& store, JournalPhase phase) {
  switch (phase) {
    case JournalPhase::quiesce: {
      if (auto ok = reload(store); !ok.ok()) return base::fail(ok.error());
      if (auto fresh = verify_fresh_machine(true); !fresh.ok()) return base::fail(fresh.error());
      auto witness = open_fresh_install_witness(store);
      if (!witness.ok()) return base::fail(witness.error());
      continuation.keep_fresh_install_witness(std::move(witness).value());
      return JournalEvidence(evidence::Quiesced{{true, true, true, true, true}});
    }
    case JournalPhase::install_driver: {
      auto restart = continuation.run_install_driver_phase(store);
      if (!restart.ok()) return base::fail(restart.error());
      return JournalEvidence(evidence::DriverInstalled{true, restart.value()});
    }
    case JournalPhase::verify_driver: {
      auto observed = continuation.open_verified_install_pair(store, false);
      if (!observed.ok()) return base::fail(observed.error());
      return JournalEvidence(evidence::DriverVerified{observed.value()});
    }
    case JournalPhase::install_components: {
      if (auto ok = continuation.install_components_phase(store); !ok.ok()) {
        return base::fail(ok.error());
      }
      return JournalEvidence(evidence::ComponentsInstalled{true});
    }
    case JournalPhase::verify_pair: {
      auto observed = continuation.open_verified_install_pair(store, true);
      if (!observed.ok()) return base::fail(observed.error());
      return JournalEvidence(evidence::PairVerified{observed.value()});
    }
    case JournalPhase::migrate_preferences: {
      auto facts = continuation.migrate_preferences_phase(store);
      if (!facts.ok()) return base::fail(facts.error());
      return JournalEvidence(evidence::PreferencesMigrated{facts.value()});
    }
    case JournalPhase::reconcile_policy: {
      auto observed = continuation.reconcile_policy_phase(store);
      if (!observed.ok()) return base::fail(observed.error());
      return JournalEvidence(
          evidence::PolicyReconciled{observed.value(), {true, true, true, true}});
    }
    default:
      return base::fail(plain(Variant::Transition));
  }
}

}  // namespace quorvan::migration
