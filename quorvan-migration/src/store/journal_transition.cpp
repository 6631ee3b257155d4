// The transition law between consecutive journal records.
#include <algorithm>
#include <limits>

#include "quorvan_migration/store/journal_rules.hpp"

namespace quorvan::migration {
namespace {

using base::fail;
using Variant = MigrationError::Variant;
using Stage = RetirementStage;
using Phase = JournalPhase;
using Status = base::Result<void, MigrationError>;

Status refuse(Variant variant) {
  return fail(migration_error(variant));
}

bool plain_intent(const RemovalIntent& intent) {
  return !intent.native_drain && !intent.pre_driver_retirement;
}

// The intent was recorded by this record, in this record's boot.
bool recorded_here(const Journal& j) {
  return j.removal && j.removal->intent_sequence == j.sequence && j.removal->boot == j.boot;
}

bool same_intent(const Journal& p, const Journal& n) {
  if (!p.removal && !n.removal) return true;
  return p.removal && n.removal && *p.removal == *n.removal;
}

bool roll_back_phase(Phase phase) {
  return phase == Phase::restore_legacy || phase == Phase::verify_legacy ||
         phase == Phase::rolled_back;
}

enum class Boots : std::uint8_t { any, same, changed };
enum class Further : std::uint8_t {
  none,
  package_added_without_attempts,  // N has a package, P has no attempts
  package_found_again,             // P has neither package nor attempts, N has a package
  clean_result,                    // P's result is a success without error or restart
};

struct Move {
  Stage from;
  Stage to;
  Phase from_phase;
  Phase to_phase;
  Boots boots;
  Further further;
};

constexpr Phase C = Phase::clean_gen2;
constexpr Phase A = Phase::await_restart;
constexpr Phase R = Phase::removed;

constexpr Move kMoves[] = {
    {Stage::disable_pending, Stage::await_driver_restart, C, A, Boots::any, Further::none},
    {Stage::disable_pending, Stage::await_driver_unload, C, C, Boots::same, Further::none},
    {Stage::await_driver_restart, Stage::await_driver_restart, A, A, Boots::changed,
     Further::package_added_without_attempts},
    {Stage::await_driver_restart, Stage::driver_restart_observed, A, C, Boots::changed,
     Further::none},
    {Stage::driver_restart_observed, Stage::await_driver_restart, C, A, Boots::any,
     Further::package_added_without_attempts},
    {Stage::driver_restart_observed, Stage::driver_restart_observed, C, C, Boots::changed,
     Further::none},
    {Stage::driver_restart_observed, Stage::disable_pending, C, C, Boots::same,
     Further::package_found_again},
    {Stage::driver_restart_observed, Stage::uninstall_pending, C, C, Boots::same, Further::none},
    {Stage::driver_restart_observed, Stage::complete, C, R, Boots::same, Further::none},
    {Stage::uninstall_pending, Stage::uninstall_returned, C, C, Boots::same, Further::none},
    {Stage::uninstall_pending, Stage::await_package_restart, C, A, Boots::same, Further::none},
    {Stage::uninstall_returned, Stage::await_package_restart, C, A, Boots::same, Further::none},
    {Stage::uninstall_returned, Stage::complete, C, R, Boots::same, Further::clean_result},
    {Stage::await_package_restart, Stage::package_restart_observed, A, C, Boots::changed,
     Further::none},
    {Stage::package_restart_observed, Stage::package_restart_observed, C, C, Boots::changed,
     Further::none},
    {Stage::package_restart_observed, Stage::uninstall_pending, C, C, Boots::same, Further::none},
    {Stage::package_restart_observed, Stage::complete, C, R, Boots::same, Further::none},
    {Stage::await_driver_unload, Stage::await_driver_restart, C, A, Boots::any,
     Further::package_added_without_attempts},
    {Stage::await_driver_unload, Stage::driver_unload_observed, C, C, Boots::same, Further::none},
    {Stage::driver_unload_observed, Stage::await_driver_restart, C, A, Boots::any,
     Further::package_added_without_attempts},
    {Stage::driver_unload_observed, Stage::driver_restart_observed, C, C, Boots::changed,
     Further::none},
    {Stage::driver_unload_observed, Stage::uninstall_pending, C, C, Boots::same, Further::none},
    {Stage::driver_unload_observed, Stage::complete, C, R, Boots::same, Further::none},
};

bool further_holds(Further further, const Retirement& p, const Retirement& n) {
  switch (further) {
    case Further::none:
      return true;
    case Further::package_added_without_attempts:
      return n.package.has_value() && p.attempts.empty();
    case Further::package_found_again:
      return !p.package && p.attempts.empty() && n.package.has_value();
    case Further::clean_result:
      return p.result && p.result->success && p.result->error == 0 && !p.result->restart;
  }
  return false;
}

// Fills in the expected record's boot, intent and retirement, then compares it with `n`.
Status compare_expected(Journal expected, const Journal& n, const Retirement& retirement) {
  expected.boot = n.boot;
  expected.removal->intent_sequence = expected.sequence;
  expected.removal->boot = n.boot;
  Retirement* slot = nullptr;
  if (expected.removal->native_drain) {
    expected.removal->native_drain->retirement = retirement;
    slot = &*expected.removal->native_drain->retirement;
  } else if (expected.removal->pre_driver_retirement) {
    expected.removal->pre_driver_retirement->retirement = retirement;
    slot = &expected.removal->pre_driver_retirement->retirement;
  }
  if (slot == nullptr || !(expected == n)) return refuse(Variant::Binding);
  return {};
}

}  // namespace

Status check_pre_driver_retirement_start(const Journal& p, const Journal& n) {
  if (!p.removal || !n.removal || !n.removal->pre_driver_retirement) {
    return refuse(Variant::Evidence);
  }
  const PreDriverData& data = *n.removal->pre_driver_retirement;
  if (p.origin != JournalOrigin::fresh || p.phase != Phase::clean_gen2 ||
      n.phase != Phase::clean_gen2 || !plain_intent(*p.removal) || !recorded_here(p) ||
      data.original_intent_sequence != p.removal->intent_sequence ||
      data.retirement.stage != Stage::disable_pending) {
    return refuse(Variant::Binding);
  }
  auto expected = next_journal_record(p, Phase::clean_gen2);
  if (!expected) return fail(expected.error());
  expected->boot = data.boot;
  expected->removal->intent_sequence = expected->sequence;
  expected->removal->boot = data.boot;
  expected->removal->pre_driver_retirement = data;
  if (!(*expected == n)) return refuse(Variant::Binding);
  return {};
}

Status check_retirement_transition(const Journal& p, const Journal& n) {
  if (!recorded_here(p) || !n.removal) return refuse(Variant::Binding);
  const RemovalIntent& pi = *p.removal;
  const RemovalIntent& ni = *n.removal;
  if (pi.native_drain) {
    if (pi.pre_driver_retirement || ni.pre_driver_retirement || !ni.native_drain ||
        !ni.native_drain->retirement) {
      return refuse(Variant::Binding);
    }
    NativeDrainData p_drain = *pi.native_drain;
    NativeDrainData n_drain = *ni.native_drain;
    p_drain.retirement.reset();
    n_drain.retirement.reset();
    if (!(p_drain == n_drain)) return refuse(Variant::Binding);
    if (!pi.native_drain->retirement) {
      // The first retirement after a drain.
      if (p.boot != pi.native_drain->boot ||
          ni.native_drain->retirement->stage != Stage::disable_pending ||
          p.phase != Phase::clean_gen2 || n.phase != Phase::clean_gen2 ||
          p.origin != JournalOrigin::fresh) {
        return refuse(Variant::Binding);
      }
      auto expected = next_journal_record(p, Phase::clean_gen2);
      if (!expected) return fail(expected.error());
      return compare_expected(std::move(*expected), n, *ni.native_drain->retirement);
    }
  } else {
    if (!pi.pre_driver_retirement || !ni.pre_driver_retirement || ni.native_drain) {
      return refuse(Variant::Binding);
    }
    const PreDriverData& a = *pi.pre_driver_retirement;
    const PreDriverData& b = *ni.pre_driver_retirement;
    if (a.installation != b.installation || a.boot != b.boot ||
        a.original_intent_sequence != b.original_intent_sequence) {
      return refuse(Variant::Binding);
    }
  }
  if (p.origin != JournalOrigin::fresh) return refuse(Variant::Binding);
  const Retirement& pt = *journal_retirement(p);
  const Retirement& nt = *journal_retirement(n);

  const bool boot_changed = n.boot != p.boot;
  const Move* move = nullptr;
  for (const Move& m : kMoves) {
    if (m.from != pt.stage || m.to != nt.stage || m.from_phase != p.phase ||
        m.to_phase != n.phase) {
      continue;
    }
    if ((m.boots == Boots::same && boot_changed) || (m.boots == Boots::changed && !boot_changed)) {
      continue;
    }
    if (!further_holds(m.further, pt, nt)) continue;
    move = &m;
    break;
  }
  if (move == nullptr) return refuse(Variant::Binding);

  Retirement expected_t = pt;
  expected_t.stage = nt.stage;
  if (pt.package) {
    if (!nt.package || !(*nt.package == *pt.package)) return refuse(Variant::Binding);
  } else if (nt.package) {
    const bool may_add =
        (move->from == Stage::driver_restart_observed && move->to == Stage::disable_pending) ||
        move->to == Stage::await_driver_restart;
    if (!may_add) return refuse(Variant::Binding);
    expected_t.package = nt.package;
  }
  if (move->from == Stage::await_driver_unload && move->to == Stage::driver_unload_observed &&
      !pt.unload) {
    expected_t.unload = nt.unload;
  }
  if (move->to == Stage::uninstall_pending) {
    const bool tried_here =
        std::any_of(pt.attempts.begin(), pt.attempts.end(),
                    [&](const UninstallAttempt& a) { return a.boot == p.boot; });
    if (pt.attempts.size() >= 3 || tried_here) return refuse(Variant::Binding);
    expected_t.uninstall_boot = p.boot;
    expected_t.result.reset();
    expected_t.attempts.push_back(UninstallAttempt{p.boot, std::nullopt});
  }
  if (move->to == Stage::uninstall_returned) {
    if (pt.attempts.empty()) return refuse(Variant::Evidence);
    if (pt.attempts.back().boot != p.boot || pt.attempts.back().result) {
      return refuse(Variant::Binding);
    }
    expected_t.result = nt.result;
    expected_t.attempts.back().result = nt.result;
  }
  if (!(expected_t == nt)) return refuse(Variant::Binding);

  base::Result<Journal, MigrationError> expected = Journal{};
  const bool into_restart =
      move->to == Stage::await_driver_restart || move->to == Stage::await_package_restart;
  if (move->from == Stage::await_driver_restart && move->to == Stage::await_driver_restart) {
    expected = next_journal_record(p, Phase::await_restart);
    if (expected) expected->restart = Restart{n.boot, RestartResume::clean_gen2, p.restart_count};
  } else if (into_restart) {
    expected = enter_await_restart(p, RestartResume::clean_gen2);
  } else {
    expected = next_journal_record(p, n.phase);
  }
  if (!expected) return fail(expected.error());
  if (move->to == Stage::await_driver_restart) {
    if (!expected->restart) return refuse(Variant::Binding);
    expected->restart->previous_boot = n.boot;
  }
  return compare_expected(std::move(*expected), n, nt);
}

Status check_journal_transition(const Journal& p, const Journal& n) {
  if (auto ok = validate_journal_record(p); !ok) return ok;
  if (auto ok = validate_journal_record(n); !ok) return ok;

  // A new boot during clean-up carries the record over unchanged.
  if (p.origin == JournalOrigin::fresh && p.phase == Phase::clean_gen2 &&
      n.phase == Phase::clean_gen2 && n.boot != p.boot &&
      (!p.removal || (!p.removal->pre_driver_retirement &&
                      (!p.removal->native_drain || !p.removal->native_drain->retirement))) &&
      (!n.removal || (p.removal && *n.removal == *p.removal))) {
    if (p.removal && p.removal->native_drain) return refuse(Variant::Binding);
    auto expected = next_journal_record(p, Phase::clean_gen2);
    if (!expected) return fail(expected.error());
    expected->boot = n.boot;
    if (!(*expected == n)) return refuse(Variant::Binding);
    return {};
  }

  if (same_intent(p, n)) {
    if (p.schema != n.schema) return refuse(Variant::Binding);
  } else {
    const RemovalIntent* pi = p.removal ? &*p.removal : nullptr;
    const RemovalIntent* ni = n.removal ? &*n.removal : nullptr;
    if (pi != nullptr && ni == nullptr) return refuse(Variant::Binding);
    if (pi == nullptr && ni->native_drain) return refuse(Variant::Binding);
    if (pi != nullptr && pi->native_drain && !ni->native_drain) return refuse(Variant::Binding);

    if (ni->pre_driver_retirement && (pi == nullptr || !pi->pre_driver_retirement)) {
      if (auto ok = check_pre_driver_retirement_start(p, n); !ok) return ok;
    } else if (pi != nullptr &&
               (pi->pre_driver_retirement || (pi->native_drain && ni->native_drain))) {
      if (auto ok = check_retirement_transition(p, n); !ok) return ok;
    } else if (pi != nullptr && ni->native_drain) {
      // The drain attachment.
      if (ni->pre_driver_retirement || ni->native_drain->retirement ||
          p.phase != Phase::clean_gen2 || n.phase != Phase::clean_gen2 || !recorded_here(p) ||
          ni->native_drain->original_intent_sequence != pi->intent_sequence) {
        return refuse(Variant::Binding);
      }
      auto expected = next_journal_record(p, Phase::clean_gen2);
      if (!expected) return fail(expected.error());
      expected->removal->intent_sequence = expected->sequence;
      expected->removal->native_drain = ni->native_drain;
      if (!(*expected == n)) return refuse(Variant::Binding);
    } else {
      // A new or replaced plain intent, recorded by `n` itself.
      if (!plain_intent(*ni) || (pi != nullptr && !plain_intent(*pi)))
        return refuse(Variant::Binding);
      if (p.phase != Phase::clean_gen2 || n.phase != Phase::clean_gen2 || p.boot != n.boot ||
          ni->boot != p.boot || ni->intent_sequence != n.sequence ||
          ni->previous_floor != (pi != nullptr ? pi->generation : 0)) {
        return refuse(Variant::Binding);
      }
      const std::uint64_t largest = std::max({ni->previous_floor, ni->policy_floor, p.sequence});
      if (largest == std::numeric_limits<std::uint64_t>::max()) return refuse(Variant::Overflow);
      if (ni->generation != largest + 1) return refuse(Variant::Binding);
      if (pi != nullptr && (pi->namespace_digest != ni->namespace_digest ||
                            pi->attempt == ni->attempt || ni->policy_floor < pi->policy_floor)) {
        return refuse(Variant::Binding);
      }
    }
  }

  if (p.baseline_restored != n.baseline_restored) {
    if (p.baseline_restored || !p.removal || p.phase != Phase::restore_legacy ||
        (n.phase != Phase::await_restart && n.phase != Phase::verify_legacy)) {
      return refuse(Variant::Evidence);
    }
  }

  if (p.removal || n.removal) {
    bool allowed = false;
    switch (p.phase) {
      case Phase::await_restart:
        if (n.phase == Phase::await_restart || n.phase == Phase::clean_gen2) return {};
        break;
      case Phase::clean_gen2:
        if (n.phase == Phase::clean_gen2) return {};
        allowed = ((n.phase == Phase::await_restart || n.phase == Phase::removed) &&
                   carries_retirement(n)) ||
                  (n.phase == Phase::restore_legacy && !p.baseline_restored) ||
                  (n.phase == Phase::verify_legacy && p.baseline_restored);
        break;
      case Phase::restore_legacy:
        allowed = n.phase == Phase::await_restart || n.phase == Phase::clean_gen2 ||
                  n.phase == Phase::verify_legacy;
        break;
      case Phase::verify_legacy:
        allowed = n.phase == Phase::clean_gen2 || n.phase == Phase::rolled_back;
        break;
      case Phase::rolled_back:
        allowed = n.phase == Phase::rolled_back;
        break;
      case Phase::removed:
        allowed = n.phase == Phase::removed;
        break;
      default:
        break;
    }
    if (!allowed) return refuse(Variant::Transition);
  }

  if (p.phase == Phase::clean_gen2 && n.phase != Phase::clean_gen2) {
    if (!recorded_here(p)) return refuse(Variant::Evidence);
    if (roll_back_phase(n.phase) && n.boot != p.boot) return refuse(Variant::Evidence);
    return {};
  }
  if (p.phase == n.phase || !roll_back_phase(n.phase)) return {};
  if (!p.removal || p.removal->boot != p.boot || n.boot != p.boot) return refuse(Variant::Evidence);
  return {};
}

}  // namespace quorvan::migration
