#include "quorvan_migration/removal/removal_start.hpp"

#include "quorvan_migration/store/install_journal.hpp"
#include "quorvan_migration/store/journal_rules.hpp"
#include "quorvan_migration/removal/removal_journal.hpp"

namespace quorvan::migration {
namespace {

using base::fail;
using Variant = MigrationError::Variant;
using Stage = RetirementStage;
using Phase = JournalPhase;

bool refuses_writes(const ProtectedInstallStore& store) {
  const SlotPairState& s = store.slots();
  return s.poisoned || s.ledger.poisoned || s.ledger.pending;
}

bool recorded_here(const Journal& j) {
  return j.removal && j.removal->intent_sequence == j.sequence && j.removal->boot == j.boot;
}

}  // namespace

base::Result<NativeDrainData, MigrationError> native_drain_from_acknowledgement(
    std::uint64_t original_intent_sequence, const AcknowledgedBinding& binding,
    const AcknowledgedSnapshot& snapshot) {
  if (snapshot.established != 0 || snapshot.pending != 0 || snapshot.active_work != 0 ||
      snapshot.recovery_flag != 1 || !snapshot.boot_witness) {
    return fail(MigrationError::Evidence);
  }
  NativeDrainData d;
  // A driver in recovery records its drain as a lifecycle of 1, which the retirement's checks of
  // a drain in the current boot look for.
  d.lifecycle.value = snapshot.recovery_flag;
  d.schema = d.lifecycle.value == 0 ? 1 : 2;
  d.installation = binding.installation;
  d.boot = *snapshot.boot_witness;
  d.driver = snapshot.driver_incarnation;
  d.recovery_epoch = snapshot.owner_claim;
  d.loader = snapshot.boot_id;
  d.policy_floor = snapshot.floor;
  d.generation = binding.selection;
  d.original_intent_sequence = original_intent_sequence;
  d.interrupt_ms = snapshot.driver_time_ms;
  return d;
}

bool native_drain_matches(const NativeDrainData& e, const NativeDrainData& d) {
  return e.schema == d.schema && e.loader == d.loader && e.lifecycle == d.lifecycle &&
         e.policy_floor == d.policy_floor && e.generation == d.generation &&
         e.original_intent_sequence == d.original_intent_sequence &&
         e.installation == d.installation && e.boot == d.boot && e.driver == d.driver &&
         e.recovery_epoch == d.recovery_epoch && e.retirement == d.retirement &&
         d.interrupt_ms >= e.interrupt_ms;
}

base::Result<Journal, MigrationError> record_native_drain(const Journal& p,
                                                          const NativeDrainData& d) {
  if (auto ok = validate_journal_record(p); !ok) return fail(ok.error());
  if (!p.removal) return fail(MigrationError::Evidence);
  const RemovalIntent& intent = *p.removal;
  if (p.phase != Phase::clean_gen2 || !recorded_here(p) || p.boot != d.boot ||
      intent.policy_floor < d.policy_floor ||
      (intent.policy_floor != d.policy_floor && intent.previous_floor == 0) ||
      d.generation != intent.generation) {
    return fail(MigrationError::Binding);
  }
  if (intent.native_drain) {
    if (!native_drain_matches(*intent.native_drain, d)) return fail(MigrationError::Binding);
    return p;
  }
  if (d.original_intent_sequence != intent.intent_sequence) return fail(MigrationError::Binding);
  auto next = next_journal_record(p, Phase::clean_gen2);
  if (!next) return next;
  next->removal->intent_sequence = next->sequence;
  next->removal->native_drain = d;
  if (auto ok = validate_journal_record(*next); !ok) return fail(ok.error());
  if (auto ok = check_journal_transition(p, *next); !ok) return fail(ok.error());
  return next;
}

base::Result<void, MigrationError> record_native_boot(ProtectedInstallStore& store,
                                                      const NativeBootSnapshot& take_snapshot) {
  const std::optional<AcknowledgedSnapshot> q = take_snapshot();
  if (!q) return fail(MigrationError::plain(Variant::PendingOperation));
  if (q->recovery_flag == 0 || !q->boot_witness) return fail(MigrationError::Evidence);
  const Id16 boot = *q->boot_witness;
  if (refuses_writes(store)) return fail(MigrationError::Persistence);
  const Journal p = store.slots().ledger.tail;
  if (p.boot != boot) {
    if (auto ok = validate_journal_record(p); !ok) return fail(ok.error());
    // A drain or pre-driver data belongs to the boot it was recorded in; only the retirement
    // steps move such a removal on.
    const bool retirement_data =
        p.removal && (p.removal->pre_driver_retirement || p.removal->native_drain);
    if (is_zero(boot) || p.origin != JournalOrigin::fresh || p.phase != Phase::clean_gen2 ||
        retirement_data) {
      return fail(MigrationError::Binding);
    }
    auto next = next_journal_record(p, Phase::clean_gen2);
    if (!next) return fail(next.error());
    next->boot = boot;
    if (auto ok = check_journal_transition(p, *next); !ok) return fail(ok.error());
    if (auto ok = check_journal_successor(store, p, *next); !ok) return fail(ok.error());
  }
  // The driver must still be the one that answered first, in the same boot; the interrupt time
  // alone may have moved on.
  const std::optional<AcknowledgedSnapshot> again = take_snapshot();
  if (!again) return fail(MigrationError::plain(Variant::PendingOperation));
  if (again->recovery_flag == 0 || again->driver_incarnation != q->driver_incarnation ||
      again->owner_claim != q->owner_claim || again->floor != q->floor ||
      again->boot_id != q->boot_id || again->recovery_flag != q->recovery_flag ||
      again->boot_witness != q->boot_witness) {
    return fail(MigrationError::Binding);
  }
  if (refuses_writes(store)) return fail(MigrationError::Persistence);
  if (store.slots().ledger.tail.boot != boot) return fail(MigrationError::Binding);
  return {};
}

base::Result<void, MigrationError> persist_acknowledged_native_drain(
    ProtectedInstallStore& store, const AcknowledgedBinding& binding,
    const AcknowledgedSnapshot& snapshot) {
  if (refuses_writes(store)) return fail(MigrationError::Persistence);
  const Journal p = store.slots().ledger.tail;
  if (!p.removal) return fail(MigrationError::Evidence);
  const RemovalIntent& intent = *p.removal;
  if (binding.installation != store.installation() || binding.subject != intent.attempt ||
      binding.binding_identity != intent.namespace_digest ||
      binding.selection != intent.generation) {
    return fail(MigrationError::Binding);
  }
  const std::uint64_t origin =
      intent.native_drain ? intent.native_drain->original_intent_sequence : intent.intent_sequence;
  auto drain = native_drain_from_acknowledgement(origin, binding, snapshot);
  if (!drain) return fail(drain.error());
  auto next = record_native_drain(p, *drain);
  if (!next) return fail(next.error());
  if (auto ok = check_journal_successor(store, p, *next); !ok) return fail(ok.error());
  if (refuses_writes(store)) return fail(MigrationError::Persistence);
  const Journal& stored = store.slots().ledger.tail;
  if (!stored.removal || !stored.removal->native_drain ||
      stored.removal->native_drain->installation != store.installation() ||
      !native_drain_matches(*stored.removal->native_drain, *drain)) {
    return fail(MigrationError::Binding);
  }
  return {};
}

base::Result<void, MigrationError> record_pre_driver_retirement(ProtectedInstallStore& store,
                                                                const DriverRemovalObservation& o) {
  if (refuses_writes(store)) return fail(MigrationError::Persistence);
  const Journal p = store.slots().ledger.tail;
  if (o.installation != store.installation() || o.candidate != p.candidate) {
    return fail(MigrationError::Binding);
  }
  if (auto ok = validate_journal_record(p); !ok) return fail(ok.error());
  if (!p.removal) return fail(MigrationError::Evidence);
  if (p.origin != JournalOrigin::fresh || p.phase != Phase::clean_gen2 || !recorded_here(p) ||
      p.removal->native_drain || p.removal->pre_driver_retirement || is_zero(o.boot) ||
      is_zero(o.installation)) {
    return fail(MigrationError::Binding);
  }
  if (o.package) {
    if (auto ok = check_driver_package_identity(*o.package); !ok) return fail(ok.error());
  }
  auto next = next_journal_record(p, Phase::clean_gen2);
  if (!next) return fail(next.error());
  Retirement t;
  t.package = o.package;
  next->removal->intent_sequence = next->sequence;
  next->removal->boot = o.boot;
  next->removal->pre_driver_retirement =
      PreDriverData{o.installation, o.boot, p.removal->intent_sequence, t};
  if (auto ok = validate_journal_record(*next); !ok) return fail(ok.error());
  if (auto ok = check_pre_driver_retirement_start(p, *next); !ok) return fail(ok.error());
  if (auto ok = check_journal_successor(store, p, *next); !ok) return fail(ok.error());
  return {};
}

base::Result<void, MigrationError> record_package_awaiting_restart(
    ProtectedInstallStore& store, const DriverRemovalObservation& o) {
  if (refuses_writes(store)) return fail(MigrationError::Persistence);
  const Journal p = store.slots().ledger.tail;
  if (o.installation != store.installation() || o.candidate != p.candidate) {
    return fail(MigrationError::Binding);
  }
  if (auto ok = validate_journal_record(p); !ok) return fail(ok.error());
  if (!o.package) return fail(MigrationError::Binding);
  if (auto ok = check_driver_package_identity(*o.package); !ok) return fail(ok.error());
  const Retirement* current = journal_retirement(p);
  if (!p.removal || current == nullptr) return fail(MigrationError::Evidence);
  const Stage stage = current->stage;
  const bool uninstall_begun = stage == Stage::uninstall_pending ||
                               stage == Stage::uninstall_returned ||
                               stage == Stage::await_package_restart ||
                               stage == Stage::package_restart_observed || stage == Stage::complete;
  if (is_zero(o.boot) || !current->attempts.empty() ||
      (current->package && !(*current->package == *o.package)) || uninstall_begun) {
    return fail(MigrationError::Binding);
  }
  base::Result<Journal, MigrationError> planned = Journal{};
  if (stage == Stage::await_driver_restart) {
    if (o.boot == p.boot || p.phase != Phase::await_restart) return fail(MigrationError::Binding);
    planned = next_journal_record(p, Phase::await_restart);
    if (planned) planned->restart = Restart{o.boot, RestartResume::clean_gen2, p.restart_count};
  } else {
    if (p.restart_count >= 7) return fail(migration_error(Variant::RepeatedRestart));
    planned = next_journal_record(p, Phase::await_restart);
    if (planned) {
      planned->restart = Restart{o.boot, RestartResume::clean_gen2,
                                 static_cast<std::uint8_t>(p.restart_count + 1)};
      planned->restart_count = static_cast<std::uint8_t>(p.restart_count + 1);
    }
  }
  if (!planned) return fail(planned.error());
  planned->boot = o.boot;
  Retirement changed = *current;
  changed.stage = Stage::await_driver_restart;
  changed.package = o.package;
  auto next = finish_retirement_successor(p, std::move(*planned), changed);
  if (!next) return fail(next.error());
  if (auto ok = check_journal_successor(store, p, *next); !ok) return fail(ok.error());
  return {};
}

}  // namespace quorvan::migration
