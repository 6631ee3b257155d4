#include "quorvan_migration/recovery/resume_journal_steps.hpp"

#include <type_traits>
#include <variant>

#include "quorvan_migration/recovery/boot_witness.hpp"
#include "quorvan_migration/plan/install_context.hpp"
#include "quorvan_migration/recovery/install_continuation.hpp"
#include "quorvan_migration/store/install_journal.hpp"
#include "quorvan_migration/plan/install_reservation.hpp"
#include "quorvan_migration/store/install_store.hpp"
#include "quorvan_migration/store/journal_continuation.hpp"
#include "quorvan_migration/store/journal_rules.hpp"
#include "quorvan_migration/store/store_markers.hpp"

namespace quorvan::migration {

namespace {

using Variant = MigrationError::Variant;
constexpr std::string_view kClientTransactionPrefix = "Gen2-Client-Transaction-";

}  // namespace

base::Result<std::uint32_t, MigrationError> install_step_kind(const Journal& record) {
  if (auto valid = validate_journal_record(record); !valid.ok()) return base::fail(valid.error());
  if (record.origin != JournalOrigin::fresh || record.removal.has_value()) {
    return base::fail(MigrationError::plain(Variant::UnsupportedOrigin));
  }
  switch (record.phase) {
    case JournalPhase::quiesce:
      return 0u;
    case JournalPhase::install_driver:
      return 1u;
    case JournalPhase::verify_driver:
      return 2u;
    case JournalPhase::install_components:
      return 3u;
    case JournalPhase::verify_pair:
      return 4u;
    case JournalPhase::migrate_preferences:
      return 5u;
    case JournalPhase::reconcile_policy:
      return 6u;
    case JournalPhase::committed:
      return 7u;
    default:
      return base::fail(MigrationError::plain(Variant::Transition));
  }
}

bool observation_fits_step(std::uint32_t step_kind, std::uint32_t observation_kind) {
  if (step_kind <= 5) return observation_kind == step_kind + 3;
  if (step_kind == 6) return observation_kind == 0 || observation_kind == 1;
  return false;
}

bool is_client_transaction_name(std::string_view name) {
  if (name.size() != kClientTransactionPrefix.size() + 32 ||
      name.substr(0, kClientTransactionPrefix.size()) != kClientTransactionPrefix) {
    return false;
  }
  for (char c : name.substr(kClientTransactionPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::uint32_t resume_action_of(JournalPhase phase) {
  switch (phase) {
    case JournalPhase::await_restart:
      return 14;
    case JournalPhase::committed:
      return 16;
    case JournalPhase::rolled_back:
      return 17;
    default:
      return static_cast<std::uint32_t>(phase);
  }
}

base::Result<ResumeOutcome, MigrationError> settle_journal_for_boot(ProtectedInstallStore& store) {
  if (auto origin = verify_boot_origin_unchanged(store); !origin.ok()) {
    return base::fail(origin.error());
  }
  auto witness = ensure_boot_witness(true);
  if (!witness.ok()) return base::fail(witness.error());
  const Id16 boot = boot_identity_bytes(witness.value().identity());
  if (store_busy_or_sealed(store)) return base::fail(MigrationError::Persistence);
  const Journal current = current_journal(store);
  const bool awaits_restart = current.phase == JournalPhase::await_restart;
  if (current.boot != boot && !awaits_restart) {
    return base::fail(MigrationError::plain(Variant::RestartNotObserved));
  }
  // The ledger is read again, as a check that must pass, before anything is committed.
  if (auto checkpoint = load_store_checkpoint(store); !checkpoint.ok()) {
    return base::fail(checkpoint.error());
  }
  if (store_busy_or_sealed(store)) return base::fail(MigrationError::Persistence);
  const Journal stored = current_journal(store);

  ResumeOutcome outcome;
  if (awaits_restart && stored.boot == boot) {
    outcome = {stored, 14};
  } else {
    auto planned = plan_resumed_journal(stored, boot);
    if (!planned.ok()) return base::fail(planned.error());
    auto committed = check_journal_successor(store, stored, planned.value());
    if (!committed.ok()) return base::fail(committed.error());
    outcome = {committed.value(), resume_action_of(committed.value().phase)};
  }

  auto again = recheck_boot_witness(witness.value());
  if (!again.ok()) return base::fail(again.error());
  if (boot_identity_bytes(again.value()) != boot) return base::fail(MigrationError::Binding);
  if (auto origin = verify_boot_origin_unchanged(store); !origin.ok()) {
    return base::fail(origin.error());
  }
  return outcome;
}

namespace {

// The witness the reconcile step holds still reads `boot`.
base::Result<void, MigrationError> witness_still(const BootWitness& witness, const Id16& boot) {
  auto now = recheck_boot_witness(witness);
  if (!now.ok()) return base::fail(now.error());
  if (boot_identity_bytes(now.value()) != boot) return base::fail(MigrationError::Binding);
  return {};
}

// The restart recorded: the journal's successor for `boot`, committed with the resume state
// and the witness proved just before.
base::Result<void, MigrationError> record_restart(ProtectedInstallStore& store,
                                                  InstallReservation& evidence,
                                                  const BootWitness& witness, const Id16& boot) {
  if (auto state = verify_boot_origin_marker(store, evidence); !state.ok()) return state;
  if (auto same = witness_still(witness, boot); !same.ok()) return same;
  const Journal stored = current_journal(store);
  auto planned = plan_resumed_journal(stored, boot);
  if (!planned.ok()) return base::fail(planned.error());
  auto committed = check_journal_successor(store, stored, planned.value());
  if (!committed.ok()) return base::fail(committed.error());
  if (auto state = verify_boot_origin_marker(store, evidence); !state.ok()) return state;
  if (store_busy_or_sealed(store)) return base::fail(MigrationError::Persistence);
  return witness_still(witness, current_journal(store).boot);
}

// "install_driver" after a restart with the driver step begun: the runtime services at rest, the
// resume state and the boot proved, and the driver step committed as done; the restart it asked
// for has happened, so it asks for none.
base::Result<JournalPhase, MigrationError> finish_driver_step_across_restart(
    ProtectedInstallStore& store, const std::filesystem::path& payload_directory,
    InstallReservation& evidence, const BootWitness& witness, const Id16& boot) {
  if (auto quiet = quiet_services_after_driver_step(store, payload_directory); !quiet.ok()) {
    return base::fail(quiet.error());
  }
  if (auto state = verify_boot_origin_marker(store, evidence); !state.ok()) {
    return base::fail(state.error());
  }
  if (auto same = witness_still(witness, boot); !same.ok()) return base::fail(same.error());
  const Journal stored = current_journal(store);
  const JournalEvidence done = evidence::DriverInstalled{true, false};
  auto next = advance_install_journal(stored, binding_of(stored), done);
  if (!next.ok()) return base::fail(next.error());
  auto committed = check_journal_successor(store, stored, next.value());
  if (!committed.ok()) return base::fail(committed.error());
  return committed.value().phase;
}

}  // namespace

base::Result<ResumeOutcome, MigrationError> reconcile_journal_with_boot(
    ProtectedInstallStore& store, const std::filesystem::path& payload_directory,
    InstallReservation& evidence) {
  // Held for the whole step, so every re-check reads the same witness.
  auto witness = ensure_boot_witness(true);
  if (!witness.ok()) return base::fail(witness.error());
  if (auto checkpoint = load_store_checkpoint(store); !checkpoint.ok()) {
    return base::fail(checkpoint.error());
  }
  if (auto same = verify_install_reservation(evidence); !same.ok()) {
    return base::fail(same.error());
  }
  if (auto checkpoint = load_store_checkpoint(store); !checkpoint.ok()) {
    return base::fail(checkpoint.error());
  }
  if (store_busy_or_sealed(store)) return base::fail(MigrationError::Persistence);
  {
    const Journal& journal = current_journal(store);
    if (journal.origin != JournalOrigin::fresh || journal.removal.has_value() ||
        journal.transaction != evidence.record.transaction ||
        journal.candidate != evidence.record.candidate) {
      return base::fail(MigrationError::Binding);
    }
  }
  if (auto origin = verify_boot_origin_unchanged(store); !origin.ok()) {
    return base::fail(origin.error());
  }
  auto read = recheck_boot_witness(witness.value());
  if (!read.ok()) return base::fail(read.error());
  const Id16 boot = boot_identity_bytes(read.value());
  if (store_busy_or_sealed(store)) return base::fail(MigrationError::Persistence);
  const Journal record = current_journal(store);
  if (auto valid = validate_journal_record(record); !valid.ok()) return base::fail(valid.error());
  if (is_zero(boot) || record.origin != JournalOrigin::fresh || record.removal.has_value()) {
    return base::fail(MigrationError::Binding);
  }
  if (record.boot == boot) return settle_journal_for_boot(store);

  switch (record.phase) {
    case JournalPhase::await_restart:
      return settle_journal_for_boot(store);
    case JournalPhase::verify_driver:
    case JournalPhase::install_components:
    case JournalPhase::verify_pair:
    case JournalPhase::migrate_preferences:
    case JournalPhase::reconcile_policy:
      if (auto pair = continue_installed_pair(store, payload_directory); !pair.ok()) {
        return base::fail(pair.error());
      }
      break;
    case JournalPhase::quiesce:
    case JournalPhase::install_driver: {
      auto begun = probe_public_driver_markers(store);
      if (!begun.ok()) return base::fail(begun.error());
      if (!begun.value()) {
        if (auto bound = check_fresh_install_ready(store, evidence); !bound.ok()) {
          return base::fail(bound.error());
        }
        break;
      }
      if (record.phase == JournalPhase::quiesce) {
        return base::fail(MigrationError::plain(Variant::PendingOperation));
      }
      auto reached = finish_driver_step_across_restart(store, payload_directory, evidence,
                                                       witness.value(), boot);
      if (!reached.ok()) return base::fail(reached.error());
      if (reached.value() == JournalPhase::await_restart) return settle_journal_for_boot(store);
      if (auto pair = continue_installed_pair(store, payload_directory); !pair.ok()) {
        return base::fail(pair.error());
      }
      break;
    }
    default:
      return base::fail(MigrationError::plain(Variant::RestartNotObserved));
  }
  if (auto recorded = record_restart(store, evidence, witness.value(), boot); !recorded.ok()) {
    return base::fail(recorded.error());
  }
  return settle_journal_for_boot(store);
}

std::optional<std::uint32_t> observation_kind_of(const JournalEvidence& evidence) {
  return std::visit(
      [](const auto& e) -> std::optional<std::uint32_t> {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, evidence::Quiesced>) return 3;
        if constexpr (std::is_same_v<E, evidence::DriverInstalled>) return 4;
        if constexpr (std::is_same_v<E, evidence::DriverVerified>) return 5;
        if constexpr (std::is_same_v<E, evidence::ComponentsInstalled>) return 6;
        if constexpr (std::is_same_v<E, evidence::PairVerified>) return 7;
        if constexpr (std::is_same_v<E, evidence::PreferencesMigrated>) return 8;
        if constexpr (std::is_same_v<E, evidence::PolicyReconciled>) return 1;
        return std::nullopt;
      },
      evidence);
}

namespace {

// A verification that names no installed driver has not found the step's work done.
bool observation_done(const JournalEvidence& evidence) {
  if (const auto* driver = std::get_if<evidence::DriverVerified>(&evidence)) {
    return !is_zero(driver->observation.installed_id);
  }
  if (const auto* pair = std::get_if<evidence::PairVerified>(&evidence)) {
    return !is_zero(pair->observation.installed_id);
  }
  return true;
}

base::Result<void, MigrationError> witness_reads(InstallContinuation& continuation,
                                                 const Id16& boot) {
  auto now = continuation.recheck_boot();
  if (!now.ok()) return base::fail(now.error());
  if (now.value() != boot) return base::fail(MigrationError::plain(Variant::RestartNotObserved));
  return {};
}

}  // namespace

base::Result<void, MigrationError> recheck_install_step_binding(
    ProtectedInstallStore& store, InstallContinuation& continuation,
    const ContinuationBinding& binding) {
  if (auto checkpoint = load_store_checkpoint(store); !checkpoint.ok()) {
    return base::fail(checkpoint.error());
  }
  if (store.installation() != binding.installation) return base::fail(MigrationError::Binding);
  if (store_busy_or_sealed(store)) return base::fail(MigrationError::Persistence);
  const Journal& journal = current_journal(store);
  if (journal.sequence != binding.sequence || journal.transaction != binding.transaction ||
      journal.boot != binding.boot || journal.candidate != binding.candidate) {
    return base::fail(MigrationError::Binding);
  }
  if (auto same = witness_reads(continuation, journal.boot); !same.ok()) return same;
  return continuation.verify_handoff_binding(binding);
}

base::Result<std::uint32_t, MigrationError> advance_fresh_install_step(
    ProtectedInstallStore& store, InstallContinuation& continuation, const Digest32& expected) {
  if (auto checkpoint = load_store_checkpoint(store); !checkpoint.ok()) {
    return base::fail(checkpoint.error());
  }
  if (store_busy_or_sealed(store)) return base::fail(MigrationError::Persistence);
  const Journal record = current_journal(store);
  if (auto valid = validate_journal_record(record); !valid.ok()) return base::fail(valid.error());
  if (record.origin != JournalOrigin::fresh || record.removal.has_value()) {
    return base::fail(MigrationError::plain(Variant::UnsupportedOrigin));
  }
  if (is_zero(expected) || expected != record.candidate || is_zero(store.installation())) {
    return base::fail(MigrationError::Binding);
  }
  if (auto same = witness_reads(continuation, record.boot); !same.ok()) {
    return base::fail(same.error());
  }
  if (record.phase == JournalPhase::await_restart) {
    if (auto valid = validate_journal_record(record); !valid.ok()) {
      return base::fail(valid.error());
    }
    return kRestartRequiredAnswer;
  }
  auto step = install_step_kind(record);
  if (!step.ok()) return base::fail(step.error());
  const ContinuationBinding binding{store.installation(), record.candidate, record.transaction,
                                    record.boot, record.sequence};
  if (auto handoff = continuation.verify_handoff_binding(binding); !handoff.ok()) {
    return base::fail(handoff.error());
  }
  if (step.value() == 7) {
    return base::fail(MigrationError::contract_absent(std::string(kTerminalRequiresHandoff)));
  }
  auto observed = collect_phase_evidence(continuation, store, record.phase);
  if (!observed.ok()) return base::fail(observed.error());
  const auto kind = observation_kind_of(observed.value());
  if (!kind || !observation_fits_step(step.value(), *kind)) {
    return base::fail(MigrationError::Evidence);
  }
  if (*kind == 0 || !observation_done(observed.value())) {
    return base::fail(MigrationError::plain(Variant::UnsupportedPair));
  }
  if (auto again = recheck_install_step_binding(store, continuation, binding); !again.ok()) {
    return base::fail(again.error());
  }
  auto next = advance_install_journal(record, binding_of(record), observed.value());
  if (!next.ok()) return base::fail(next.error());
  auto committed = check_journal_successor(store, record, next.value());
  if (!committed.ok()) return base::fail(committed.error());
  if (auto checkpoint = load_store_checkpoint(store); !checkpoint.ok()) {
    return base::fail(checkpoint.error());
  }
  if (store_busy_or_sealed(store)) return base::fail(MigrationError::Persistence);
  if (current_journal(store) != committed.value()) return base::fail(MigrationError::Binding);
  if (committed.value().phase == JournalPhase::await_restart) return kRestartRequiredAnswer;
  return static_cast<std::uint32_t>(committed.value().phase);
}

}  // namespace quorvan::migration
