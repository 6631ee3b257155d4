/*
 * Stands in for the install continuation with answers a test sets in public fields, and records
 * the calls it receives. advance does a real journal step: it reads the ledger's tail, asks
 * next_evidence for evidence, builds the next record and passes it through the store's successor
 * check. The phase checks leave the store alone and return check_failure if it is set, otherwise
 * success or the matching field. Answers have to be set before the call they are meant for, while
 * counters and kept bindings are read afterwards.
 */
#pragma once

// An install continuation of the tests' own: each step appends the next install evidence, as the
// recovery tool's step does after its own checks, and each phase check answers as scripted.

#include <functional>
#include <optional>

#include "quorvan_migration/recovery/install_continuation.hpp"
#include "support/sample_records.hpp"

namespace quorvan::migration::testing {

class ScriptedContinuation : public InstallContinuation {
 public:
  explicit ScriptedContinuation(Id16 boot) : boot_(boot) {}

  base::Result<std::uint32_t, MigrationError> advance(ProtectedInstallStore& store,
                                                      const Digest32&) override {
    // Counted before anything can return, so scripted answers and failed steps are included.
    ++steps;
    // A scripted answer returns before the ledger is read, so the journal does not move.
    if (answer) return *answer;
    const Journal current = store.slots().ledger.tail;
    JournalEvidence evidence = next_evidence(current);
    // The binding is derived from the same record that is being advanced, and the digest passed in
    // is not used.
    auto next = advance_install_journal(current, binding_of(current), evidence);
    if (!next.ok()) return base::fail(next.error());
    if (auto ok = check_journal_successor(store, current, *next); !ok.ok()) {
      return base::fail(ok.error());
    }
    // By now the successor has passed the store's check. The restart answer replaces the phase
    // number and does not mean that the step was refused.
    if (next->phase == JournalPhase::await_restart) return kRestartRequiredAnswer;
    return static_cast<std::uint32_t>(next->phase);
  }
  base::Result<Id16, MigrationError> recheck_boot() override { return boot_; }
  base::Result<void, MigrationError> verify_handoff_binding(
      const ContinuationBinding& binding) override {
    // Any binding is accepted. An empty handoff afterwards means that this was never called, and a
    // second call replaces the first binding.
    handoff = binding;
    return {};
  }
  base::Result<void, MigrationError> close() override {
    // Counted before the scripted failure, so a close that fails shows up here too.
    ++closes;
    if (close_fails) return base::fail(MigrationError::Persistence);
    return {};
  }
  base::Result<JournalPhase, MigrationError> verify_committed(
      const ContinuationBinding& binding) override {
    // The answer is committed whatever phase the store is in; a test learns from the kept binding
    // what was asked.
    committed_check = binding;
    return JournalPhase::committed;
  }

  // The phase checks answer what the test scripted, or its failure.
  void keep_fresh_install_witness(FreshInstallWitness witness) override {
    kept_witness.emplace(std::move(witness));
  }
  base::Result<bool, MigrationError> run_install_driver_phase(ProtectedInstallStore&) override {
    if (check_failure) return base::fail(*check_failure);
    return restart_required;
  }
  base::Result<PairObservation, MigrationError> open_verified_install_pair(ProtectedInstallStore&,
                                                                           bool pair) override {
    // A scripted failure returns before observed_pair is set, so that field shows only calls that
    // got past it.
    if (check_failure) return base::fail(*check_failure);
    observed_pair = pair;
    return observation;
  }
  base::Result<void, MigrationError> install_components_phase(ProtectedInstallStore&) override {
    if (check_failure) return base::fail(*check_failure);
    return {};
  }
  base::Result<std::array<bool, 3>, MigrationError> migrate_preferences_phase(
      ProtectedInstallStore&) override {
    if (check_failure) return base::fail(*check_failure);
    return preferences;
  }
  base::Result<PairObservation, MigrationError> reconcile_policy_phase(
      ProtectedInstallStore&) override {
    if (check_failure) return base::fail(*check_failure);
    return observation;
  }

  std::function<JournalEvidence(const Journal&)> next_evidence = [](const Journal& current) {
    const auto all = testing::install_evidence(current.boot);
    // Phases 1 and 2 both take entry 1, and later phases are shifted down by one: phase 3 takes
    // entry 2 and phase 7 takes entry 6, the last. A later phase has no entry, so a test that goes
    // further must set its own function.
    const auto phase = static_cast<std::size_t>(current.phase);
    // quiesce, install_driver, then one per phase from verify_driver on.
    return all[phase < 2 ? phase : phase - 1];
  };
  std::optional<std::uint32_t> answer;
  bool close_fails = false;
  int steps = 0;
  int closes = 0;
  std::optional<ContinuationBinding> handoff;
  std::optional<ContinuationBinding> committed_check;
  std::optional<FreshInstallWitness> kept_witness;
  // Applies to all five phase checks until it is cleared. advance, recheck_boot, close and the two
  // binding checks do not look at it.
  std::optional<MigrationError> check_failure;
  bool restart_required = false;
  // Returned by both the pair check and the policy check. It starts out default-constructed, so a
  // test that needs accepted values assigns them first.
  PairObservation observation;
  std::optional<bool> observed_pair;
  std::array<bool, 3> preferences{};

 private:
  Id16 boot_;
};

}  // namespace quorvan::migration::testing
