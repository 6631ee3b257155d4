#include "quorvan_enrollment/recovery/protection_recovery_pass.hpp"

#include <chrono>

#include "quorvan_migration/store/install_journal.hpp"
#include "quorvan_migration/removal/removal_journal.hpp"
#include "quorvan_migration/removal/removal_start.hpp"
#include "quorvan_migration/wfp_namespaces.hpp"

namespace quorvan::quorvan_enrollment {
namespace {

using base::fail;
using migration::MigrationError;
using Variant = MigrationError::Variant;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kDrainBudget{120};
constexpr std::chrono::milliseconds kDrainRetryPause{250};

MigrationError pending() {
  return MigrationError::plain(Variant::PendingOperation);
}

// Any mark of an interrupted or failed write.
bool damaged(const migration::ProtectedInstallStore& store) {
  const migration::SlotPairState& s = store.slots();
  return s.poisoned || s.ledger.poisoned || s.ledger.pending;
}

base::Result<void, MigrationError> damage_check(const migration::ProtectedInstallStore& store) {
  if (damaged(store)) return fail(MigrationError::Persistence);
  return {};
}

// The store's current journal record, read again under its guard.
base::Result<migration::Journal, MigrationError> current_journal(
    migration::ProtectedInstallStore& store) {
  if (auto checkpoint = migration::load_store_checkpoint(store); !checkpoint) {
    return fail(checkpoint.error());
  }
  return store.slots().ledger.tail;
}

// The boot witness the store observes for the running boot, as its journal records boots.
base::Result<migration::Id16, MigrationError> observed_witness(
    const migration::BootWitness& witness) {
  auto identity = migration::recheck_boot_witness(witness);
  if (!identity) return fail(identity.error());
  return migration::boot_identity_bytes(identity.value());
}

// The driver's snapshot is in the kept witness's boot.
base::Result<void, MigrationError> driver_in_kept_boot(const ProtectionRecoveryContext& context) {
  const AcknowledgedSnapshot& snapshot = take_acknowledged_snapshot(context.channel);
  if (migration::is_zero(context.kept_witness) || !snapshot.boot_witness ||
      *snapshot.boot_witness != context.kept_witness) {
    return fail(MigrationError::plain(Variant::RestartNotObserved));
  }
  return {};
}

}  // namespace

base::Result<std::unique_ptr<ProtectionRecoveryContext>, MigrationError> run_protection_recovery(
    base::StopFlag::Receiver& stop, ProtectionRecoveryMode mode) {
  auto context = std::make_unique<ProtectionRecoveryContext>();
  // The driver's recovery channel, and its first snapshot.
  auto channel = open_recovery_channel();
  if (!channel) return fail(MigrationError::Untrusted);
  context->channel = std::move(channel.value());
  if (auto snapshot = take_recovery_snapshot(context->channel, stop); !snapshot) {
    return fail(base::stop_seen(stop) ? pending() : MigrationError::Untrusted);
  }
  if (base::stop_seen(stop)) return fail(pending());
  auto store = migration::open_install_store();
  if (!store) return fail(store.error());
  context->store.emplace(std::move(store.value()));
  migration::ProtectedInstallStore& s = *context->store;
  // An undamaged store whose journal is of this boot's origin.
  if (auto ok = damage_check(s); !ok) return fail(ok.error());
  auto journal = current_journal(s);
  if (!journal) return fail(journal.error());
  if (auto origin = migration::verify_boot_origin_unchanged(s); !origin) {
    return fail(origin.error());
  }
  if (auto ok = damage_check(s); !ok) return fail(ok.error());
  // Only an install of our own is recovered.
  if (journal->origin != migration::JournalOrigin::fresh) return fail(MigrationError::Binding);
  // The installed release's record and its verified recovery member.
  auto record = migration::read_installed_install_record(journal->candidate);
  if (!record) return fail(record.error());
  context->record.emplace(std::move(record.value()));
  FailureCodeCell unused;  // the pass reports no signature detail
  auto member = open_verified_recovery_member(journal->candidate, unused);
  if (!member) return fail(member.error());
  context->member.emplace(std::move(member.value()));
  if (auto same = recheck_verified_recovery_member(*context->member); !same) {
    return fail(same.error());
  }
  // The removal's journal start, committed when the journal needs one.
  auto start = migration::plan_removal_journal_start(
      journal.value(), mode == ProtectionRecoveryMode::remove_protection);
  if (!start) return fail(start.error());
  if (start->has_value()) {
    if (base::stop_seen(stop)) return fail(pending());
    auto committed = migration::check_journal_successor(s, journal.value(), **start);
    if (!committed) return fail(committed.error());
  }
  // The boot witness, and this boot as the driver reports it.
  auto witness = migration::ensure_boot_witness(false);
  if (!witness) return fail(witness.error());
  context->witness.emplace(std::move(witness.value()));
  auto driver_boot = [&]() -> std::optional<AcknowledgedSnapshot> {
    auto fresh = take_recovery_snapshot(context->channel, stop);
    if (!fresh) return std::nullopt;
    return std::move(fresh).value();
  };
  if (auto recorded = migration::record_native_boot(s, driver_boot); !recorded) {
    return fail(recorded.error());
  }
  auto again = take_recovery_snapshot(context->channel, stop);
  if (!again) return fail(pending());
  // The driver saw the witness this pass wrote: it has run since.
  if (auto ok = damage_check(s); !ok) return fail(ok.error());
  auto observed = observed_witness(*context->witness);
  if (!observed) return fail(observed.error());
  if (migration::is_zero(observed.value()) || !again->boot_witness ||
      *again->boot_witness != observed.value()) {
    return fail(MigrationError::plain(Variant::RestartNotObserved));
  }
  context->kept_witness = observed.value();
  // The removal's intent, under the recovery namespace's proof.
  context->proof = migration::compute_recovery_namespace_proof();
  auto removal = migration::record_removal_intent(s, context->proof, again->floor);
  if (!removal) return fail(removal.error());
  context->removal = removal.value();
  // The driver acknowledges the binding the drain will name.
  const AcknowledgedBinding binding{context->proof, s.installation(), context->removal.attempt,
                                    context->removal.generation};
  if (auto bound = record_acknowledged_binding(context->channel, binding); !bound) {
    return fail(MigrationError::Binding);
  }
  if (auto ok = damage_check(s); !ok) return fail(ok.error());
  auto current = current_journal(s);
  if (!current) return fail(current.error());
  context->journal = current.value();
  return context;
}

MigrationError await_protection_drain(ProtectionRecoveryContext& context,
                                      base::StopFlag::Receiver& stop) {
  if (base::stop_seen(stop)) return pending();
  if (auto same = recheck_verified_recovery_member(*context.member); !same) return same.error();
  // The driver says when its drain is done; until then it answers retry, and the request
  // is made again after a pause, within the budget.
  const Clock::time_point deadline = Clock::now() + kDrainBudget;
  bool still_draining = false;
  for (;;) {
    auto drained = request_recovery_drain(context.channel, send_recovery_request);
    if (drained) break;
    still_draining = is_native_retry(drained.error());
    if (!still_draining || Clock::now() >= deadline ||
        base::stop_seen_within(stop, kDrainRetryPause)) {
      if (still_draining) migration::set_current_failure_detail("recovery_drain_running");
      return pending();
    }
  }
  migration::ProtectedInstallStore& s = *context.store;
  // The store is whole and the witness is the one kept.
  if (damaged(s)) return MigrationError::Persistence;
  auto observed = observed_witness(*context.witness);
  if (!observed) return observed.error();
  if (observed.value() != context.kept_witness) return MigrationError::Binding;
  // The drain is of the kept boot and of the binding acknowledged.
  if (auto in_boot = driver_in_kept_boot(context); !in_boot) return in_boot.error();
  const AcknowledgedBinding& binding = take_acknowledged_binding(context.channel);
  if (auto drain = migration::native_drain_from_acknowledgement(
          context.removal.intent_sequence, binding, take_acknowledged_snapshot(context.channel));
      !drain) {
    return MigrationError::Evidence;
  }
  // The journal still names this removal, boot and proof.
  auto journal = current_journal(s);
  if (!journal) return journal.error();
  const AcknowledgedBinding recorded{context.proof, s.installation(), context.removal.attempt,
                                     context.removal.generation};
  if (journal->phase != migration::JournalPhase::clean_gen2 || journal->boot != observed.value() ||
      !journal->removal || journal->removal->namespace_digest != context.proof ||
      migration::compute_recovery_namespace_proof() != context.proof || !(binding == recorded)) {
    return MigrationError::Binding;
  }
  // The drain confirmed by the driver and recorded in the store.
  if (auto checkpoint = migration::load_store_checkpoint(s); !checkpoint) {
    return checkpoint.error();
  }
  if (auto confirmed = request_standard_recovery_drain(context.channel); !confirmed) {
    return pending();
  }
  if (auto in_boot = driver_in_kept_boot(context); !in_boot) return in_boot.error();
  if (auto persisted = migration::persist_acknowledged_native_drain(
          s, binding, take_acknowledged_snapshot(context.channel));
      !persisted) {
    return persisted.error();
  }
  if (auto same = recheck_verified_recovery_member(*context.member); !same) return same.error();
  // The drain is recorded; the privileged continuation goes on from it.
  return pending();
}

MigrationError run_protection_recovery_pass(base::StopFlag::Receiver& stop,
                                            ProtectionRecoveryMode mode) {
  auto context = run_protection_recovery(stop, mode);
  if (!context) return context.error();
  return await_protection_drain(*context.value(), stop);
}

}  // namespace quorvan::quorvan_enrollment
