#include "quorvan_migration/store/install_journal.hpp"

#include <algorithm>
#include <limits>

#include "platform/security/system_random.hpp"
#include "quorvan_migration/store/journal_rules.hpp"

namespace quorvan::migration {
namespace {

using base::fail;
using Variant = MigrationError::Variant;
using Phase = JournalPhase;

MigrationError evidence_error() {
  return MigrationError::Evidence;
}

template <std::size_t N>
bool all_true(const std::array<bool, N>& facts) {
  return std::all_of(facts.begin(), facts.end(), [](bool f) { return f; });
}

bool intent_recorded_at(const Journal& j, const Binding& binding) {
  return j.removal && j.removal->intent_sequence == binding.sequence &&
         j.removal->boot == binding.boot;
}

base::Result<Journal, MigrationError> with_removal_intent(const Journal& current,
                                                          const evidence::RemovalRequest& request) {
  if (current.removal &&
      (current.removal->pre_driver_retirement || current.removal->native_drain)) {
    return fail(evidence_error());
  }
  if (is_zero(request.namespace_digest) || is_zero(request.attempt)) return fail(evidence_error());
  std::uint64_t previous_floor = 0;
  if (current.removal) {
    const RemovalIntent& existing = *current.removal;
    if (existing.namespace_digest != request.namespace_digest ||
        existing.attempt == request.attempt || request.policy_floor < existing.policy_floor) {
      return fail(evidence_error());
    }
    previous_floor = existing.generation;
  }
  const std::uint64_t largest = std::max({request.policy_floor, previous_floor, current.sequence});
  if (largest == std::numeric_limits<std::uint64_t>::max()) {
    return fail(migration_error(Variant::Overflow));
  }
  auto next = next_journal_record(current, Phase::clean_gen2);
  if (!next) return next;
  next->schema = 2;
  next->removal = RemovalIntent{
      request.namespace_digest, request.attempt, largest + 1,  previous_floor, request.policy_floor,
      next->sequence,           current.boot,    std::nullopt, std::nullopt};
  if (auto ok = validate_journal_record(*next); !ok) return fail(ok.error());
  return next;
}

}  // namespace

Binding binding_of(const Journal& record) {
  return Binding{record.transaction, record.sequence, record.boot, record.candidate};
}

bool accept_driver_observation(const PairObservation& o, const Id16& boot) {
  if (o.abi != 5 || o.access != 0x2000000 || is_zero(o.boot) || o.boot != boot ||
      is_zero(o.installed_id) || !o.flag1 || !o.flag2 || !o.flag6) {
    return false;
  }
  if (o.form == 1) {
    return o.capabilities == 0xFE001 && o.installed_id == o.binding_id &&
           o.peer_id == o.second_id && o.marker == 65535 && !is_zero(o.second_id) &&
           o.second_id != o.binding_id && o.lower_mark != 0 && o.reserved == 0 && o.window >= 2 &&
           o.window <= 64 && o.window >= o.window_floor;
  }
  if (o.form == 0) return o.capabilities == 0xFFF && !is_zero(o.peer_id);
  return false;
}

bool accept_pair_observation(const PairObservation& o, const Id16& boot) {
  return accept_driver_observation(o, boot) && o.flag3 && o.flag4 && o.flag5;
}

base::Result<Journal, MigrationError> advance_install_journal(const Journal& current,
                                                              const Binding& binding,
                                                              const JournalEvidence& evidence) {
  if (auto ok = validate_journal_record(current); !ok) return fail(ok.error());
  if (!(binding == binding_of(current))) return fail(MigrationError::Binding);
  const Phase phase = current.phase;
  auto step = [&](Phase next) { return next_journal_record(current, next); };
  return std::visit(
      [&](const auto& e) -> base::Result<Journal, MigrationError> {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, evidence::Quiesced>) {
          if (phase == Phase::quiesce && all_true(e.facts)) return step(Phase::install_driver);
        } else if constexpr (std::is_same_v<E, evidence::DriverInstalled>) {
          if (phase == Phase::install_driver && e.installed) {
            if (e.restart_required)
              return enter_await_restart(current, RestartResume::verify_driver);
            return step(Phase::verify_driver);
          }
        } else if constexpr (std::is_same_v<E, evidence::DriverVerified>) {
          if (phase == Phase::verify_driver &&
              accept_driver_observation(e.observation, binding.boot)) {
            return step(Phase::install_components);
          }
        } else if constexpr (std::is_same_v<E, evidence::ComponentsInstalled>) {
          if (phase == Phase::install_components && e.installed) return step(Phase::verify_pair);
        } else if constexpr (std::is_same_v<E, evidence::PairVerified>) {
          if (phase == Phase::verify_pair && accept_pair_observation(e.observation, binding.boot)) {
            return step(Phase::migrate_preferences);
          }
        } else if constexpr (std::is_same_v<E, evidence::PreferencesMigrated>) {
          if (phase == Phase::migrate_preferences && all_true(e.facts)) {
            return step(Phase::reconcile_policy);
          }
        } else if constexpr (std::is_same_v<E, evidence::PolicyReconciled>) {
          if (phase == Phase::reconcile_policy && all_true(e.facts) &&
              accept_pair_observation(e.observation, binding.boot)) {
            return step(Phase::committed);
          }
        } else if constexpr (std::is_same_v<E, evidence::RemovalRequest>) {
          if (phase == Phase::clean_gen2) return with_removal_intent(current, e);
        } else if constexpr (std::is_same_v<E, evidence::RollbackReady>) {
          if (phase == Phase::clean_gen2 && all_true(e.facts) &&
              intent_recorded_at(current, binding)) {
            return step(current.baseline_restored ? Phase::verify_legacy : Phase::restore_legacy);
          }
        } else if constexpr (std::is_same_v<E, evidence::LegacyRestored>) {
          if (phase == Phase::restore_legacy && e.restored && current.removal) {
            // The successor is built from the current record, with the baseline now restored.
            auto next = e.restart_required
                            ? enter_await_restart(current, RestartResume::verify_legacy)
                            : step(Phase::verify_legacy);
            if (next) next->baseline_restored = true;
            return next;
          }
        } else if constexpr (std::is_same_v<E, evidence::LegacyVerified>) {
          if (phase == Phase::verify_legacy && all_true(e.facts) && current.removal) {
            return step(Phase::rolled_back);
          }
        }
        return fail(evidence_error());
      },
      evidence);
}

base::Result<Journal, MigrationError> enter_clean_gen2(const Journal& current,
                                                       const Binding& binding, bool forced) {
  if (auto ok = validate_journal_record(current); !ok) return fail(ok.error());
  if (!(binding == binding_of(current))) return fail(MigrationError::Binding);
  if (current.phase >= Phase::clean_gen2) return fail(migration_error(Variant::Transition));
  if (current.phase == Phase::committed && !forced) {
    return fail(migration_error(Variant::ExplicitRemovalRequired));
  }
  return next_journal_record(current, Phase::clean_gen2);
}

base::Result<std::optional<Journal>, MigrationError> plan_removal_journal_start(
    const Journal& current, bool allow_committed) {
  if (auto ok = validate_journal_record(current); !ok) return fail(ok.error());
  if (current.phase == Phase::clean_gen2) return std::optional<Journal>();
  if (current.phase > Phase::clean_gen2 ||
      (current.phase == Phase::committed && !allow_committed)) {
    return fail(evidence_error());
  }
  auto next = enter_clean_gen2(current, binding_of(current), allow_committed);
  if (!next) return fail(next.error());
  return std::optional<Journal>(std::move(next.value()));
}

base::Result<Journal, MigrationError> check_journal_successor(ProtectedInstallStore& store,
                                                              const Journal& current,
                                                              const Journal& proposed) {
  if (auto ok = validate_journal_record(current); !ok) return fail(ok.error());
  if (auto ok = validate_journal_record(proposed); !ok) return fail(ok.error());
  if (proposed == current) return proposed;
  if (proposed.transaction != current.transaction || proposed.candidate != current.candidate ||
      proposed.origin != current.origin || proposed.backup != current.backup) {
    return fail(MigrationError::Binding);
  }
  if (current.sequence == std::numeric_limits<std::uint64_t>::max()) {
    return fail(migration_error(Variant::Overflow));
  }
  if (proposed.sequence != current.sequence + 1) return fail(MigrationError::Binding);
  auto digest = digest_migration_journal(current);
  if (!digest) return fail(digest.error());
  if (proposed.previous != *digest) return fail(MigrationError::Binding);
  if (auto ok = check_journal_transition(current, proposed); !ok) return fail(ok.error());
  auto body = encode_journal_entry(proposed);
  if (!body) return fail(body.error());
  if (auto ok = append_store_journal(store.slots(), current.sequence, *body); !ok) {
    return fail(ok.error());
  }
  return proposed;
}

base::Result<RemovalIntent, MigrationError> record_removal_intent(ProtectedInstallStore& store,
                                                                  const Digest32& namespace_digest,
                                                                  std::uint64_t policy_floor) {
  if (auto checkpoint = load_store_checkpoint(store); !checkpoint) return fail(checkpoint.error());
  const SlotPairState& slots = store.slots();
  if (slots.poisoned || slots.ledger.poisoned || slots.ledger.pending) {
    return fail(MigrationError::Persistence);
  }
  const Journal current = slots.ledger.tail;
  std::uint64_t floor = policy_floor;
  if (current.removal) {
    const RemovalIntent& intent = *current.removal;
    if (current.phase != Phase::clean_gen2 || intent.namespace_digest != namespace_digest) {
      return fail(MigrationError::Binding);
    }
    if (intent.intent_sequence == current.sequence && intent.boot == current.boot) {
      if (floor > intent.policy_floor) return fail(MigrationError::Binding);
      if (intent.previous_floor == 0 && floor != intent.policy_floor) {
        return fail(MigrationError::Binding);
      }
      if (floor < intent.generation) return intent;
      return fail(MigrationError::Binding);
    }
    if (intent.pre_driver_retirement || intent.native_drain) return fail(MigrationError::Binding);
    floor = std::max(floor, intent.policy_floor);
  }
  Id16 attempt{};
  if (!platform::fill_system_random(attempt).ok()) return fail(MigrationError::Persistence);
  auto next = advance_install_journal(current, binding_of(current),
                                      evidence::RemovalRequest{namespace_digest, attempt, floor});
  if (!next) return fail(next.error());
  if (auto ok = check_journal_successor(store, current, *next); !ok) return fail(ok.error());
  if (auto checkpoint = load_store_checkpoint(store); !checkpoint) return fail(checkpoint.error());
  const Journal& stored = store.slots().ledger.tail;
  if (!stored.removal) return fail(MigrationError::Evidence);
  return *stored.removal;
}

}  // namespace quorvan::migration
