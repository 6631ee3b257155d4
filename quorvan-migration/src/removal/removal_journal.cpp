#include "quorvan_migration/removal/removal_journal.hpp"

#include "quorvan_migration/store/journal_rules.hpp"

namespace quorvan::migration {
namespace {

using base::fail;
using Variant = MigrationError::Variant;
using Stage = RetirementStage;
using Phase = JournalPhase;

constexpr std::uint8_t kRetiringRestartLimit = 7;
constexpr std::uint32_t kUnloadWaitLimitMs = 70000;

thread_local std::optional<DriverUnloadDiagnostic> unload_diagnostic;
thread_local std::string failure_detail;

MigrationError error(Variant v) {
  return migration_error(v);
}

bool unload_capable(const NativeDrainData& drain) {
  return drain.schema == 2 && drain.lifecycle.value == 1;
}

bool one_of(Stage stage, std::initializer_list<Stage> stages) {
  for (Stage s : stages) {
    if (s == stage) return true;
  }
  return false;
}

// The intent's retirement, or Evidence when there is no intent or no retirement.
base::Result<Retirement, MigrationError> retirement_copy(const Journal& j) {
  if (!j.removal) return fail(MigrationError::Evidence);
  const Retirement* t = journal_retirement(j);
  if (t == nullptr) return fail(MigrationError::Evidence);
  return *t;
}

JournalResult plan_next(const Journal& current, Phase phase) {
  return next_journal_record(current, phase);
}

// A restart request that resumes in clean-up.
JournalResult plan_restart(const Journal& current) {
  if (current.restart_count >= kRetiringRestartLimit) return fail(error(Variant::RepeatedRestart));
  auto next = next_journal_record(current, Phase::await_restart);
  if (!next) return next;
  next->restart = Restart{current.boot, RestartResume::clean_gen2,
                          static_cast<std::uint8_t>(current.restart_count + 1)};
  next->restart_count = static_cast<std::uint8_t>(current.restart_count + 1);
  return next;
}

void move_to_boot(Journal& planned, const Id16& boot) {
  planned.boot = boot;
  if (planned.restart) planned.restart->previous_boot = boot;
}

}  // namespace

JournalResult finish_retirement_successor(const Journal& current, Journal planned,
                                          const Retirement& changed) {
  if (!planned.removal) return fail(MigrationError::Evidence);
  planned.removal->intent_sequence = planned.sequence;
  planned.removal->boot = planned.boot;
  if (planned.removal->native_drain) {
    planned.removal->native_drain->retirement = changed;
  } else if (planned.removal->pre_driver_retirement) {
    planned.removal->pre_driver_retirement->retirement = changed;
  } else {
    return fail(MigrationError::Evidence);
  }
  if (auto ok = validate_journal_record(planned); !ok) return fail(ok.error());
  if (auto ok = check_retirement_transition(current, planned); !ok) return fail(ok.error());
  return planned;
}

bool driver_unload_may_begin(const Journal& j) {
  if (!j.removal || !j.removal->native_drain) return false;
  const NativeDrainData& drain = *j.removal->native_drain;
  if (!unload_capable(drain) || !drain.retirement || drain.boot != j.boot ||
      j.phase != Phase::clean_gen2) {
    return false;
  }
  const Retirement& t = *drain.retirement;
  return t.stage == Stage::disable_pending && t.unload_allowed && t.package && !t.unload &&
         t.attempts.empty();
}

JournalResult record_drained_driver_package(const Journal& j, const Package& package,
                                            const Id16& boot, bool allow_unload) {
  if (auto ok = validate_journal_record(j); !ok) return fail(ok.error());
  if (auto ok = check_driver_package_identity(package); !ok) return fail(ok.error());
  if (!j.removal || !j.removal->native_drain) return fail(MigrationError::Evidence);
  const NativeDrainData& drain = *j.removal->native_drain;
  if (drain.retirement || j.origin != JournalOrigin::fresh || j.phase != Phase::clean_gen2 ||
      drain.boot != j.boot || j.removal->intent_sequence != j.sequence ||
      j.removal->boot != j.boot || is_zero(boot)) {
    return fail(MigrationError::Binding);
  }
  Retirement t;
  t.package = package;
  t.stage = Stage::disable_pending;
  t.unload_allowed = allow_unload && unload_capable(drain);
  auto planned = plan_next(j, Phase::clean_gen2);
  if (!planned) return planned;
  move_to_boot(*planned, boot);
  return finish_retirement_successor(j, std::move(*planned), t);
}

JournalResult record_await_driver_unload(const Journal& j) {
  if (auto ok = validate_journal_record(j); !ok) return fail(ok.error());
  if (!driver_unload_may_begin(j)) return fail(MigrationError::Binding);
  Retirement t = *journal_retirement(j);
  t.stage = Stage::await_driver_unload;
  auto planned = plan_next(j, Phase::clean_gen2);
  if (!planned) return planned;
  return finish_retirement_successor(j, std::move(*planned), t);
}

JournalResult record_disable_needs_restart(const Journal& j, const Id16& boot) {
  auto t = retirement_copy(j);
  if (!t) return fail(t.error());
  if (t->stage != Stage::disable_pending || is_zero(boot)) return fail(MigrationError::Binding);
  t->stage = Stage::await_driver_restart;
  auto planned = plan_restart(j);
  if (!planned) return planned;
  move_to_boot(*planned, boot);
  return finish_retirement_successor(j, std::move(*planned), *t);
}

JournalResult record_await_driver_restart(const Journal& j) {
  if (auto ok = validate_journal_record(j); !ok) return fail(ok.error());
  auto t = retirement_copy(j);
  if (!t) return fail(t.error());
  if (t->stage != Stage::await_driver_unload || j.phase != Phase::clean_gen2) {
    return fail(MigrationError::Binding);
  }
  t->stage = Stage::await_driver_restart;
  auto planned = plan_restart(j);
  if (!planned) return planned;
  return finish_retirement_successor(j, std::move(*planned), *t);
}

JournalResult record_driver_unload_observed(const Journal& j, const Id16& boot,
                                            std::uint32_t waited_ms) {
  if (auto ok = validate_journal_record(j); !ok) return fail(ok.error());
  if (!j.removal) return fail(MigrationError::Evidence);
  if (!j.removal->native_drain || !unload_capable(*j.removal->native_drain)) {
    return fail(MigrationError::Binding);
  }
  auto t = retirement_copy(j);
  if (!t) return fail(t.error());
  if (t->stage != Stage::await_driver_unload || t->unload || boot != j.boot ||
      waited_ms > kUnloadWaitLimitMs || j.removal->native_drain->boot != boot) {
    return fail(MigrationError::Binding);
  }
  t->stage = Stage::driver_unload_observed;
  t->unload = UnloadEvidence{boot, waited_ms};
  auto planned = plan_next(j, Phase::clean_gen2);
  if (!planned) return planned;
  return finish_retirement_successor(j, std::move(*planned), *t);
}

JournalResult record_retirement_restart_observed(const Journal& j, const Id16& boot) {
  if (auto ok = validate_journal_record(j); !ok) return fail(ok.error());
  if (is_zero(boot) || boot == j.boot || j.phase != Phase::await_restart || !j.restart ||
      j.restart->resume != RestartResume::clean_gen2) {
    return fail(error(Variant::RestartNotObserved));
  }
  auto t = retirement_copy(j);
  if (!t) return fail(t.error());
  if (t->stage == Stage::await_driver_restart) {
    t->stage = Stage::driver_restart_observed;
  } else if (t->stage == Stage::await_package_restart) {
    t->stage = Stage::package_restart_observed;
  } else {
    return fail(error(Variant::Transition));
  }
  auto planned = plan_next(j, Phase::clean_gen2);
  if (!planned) return planned;
  move_to_boot(*planned, boot);
  return finish_retirement_successor(j, std::move(*planned), *t);
}

JournalResult carry_retirement_over_restart(const Journal& j, const Id16& boot) {
  auto t = retirement_copy(j);
  if (!t) return fail(t.error());
  if (j.phase != Phase::clean_gen2 || is_zero(boot) || boot == j.boot ||
      !one_of(t->stage, {Stage::driver_restart_observed, Stage::package_restart_observed,
                         Stage::driver_unload_observed})) {
    return fail(MigrationError::Binding);
  }
  if (t->stage == Stage::driver_unload_observed) t->stage = Stage::driver_restart_observed;
  auto planned = plan_next(j, Phase::clean_gen2);
  if (!planned) return planned;
  move_to_boot(*planned, boot);
  return finish_retirement_successor(j, std::move(*planned), *t);
}

JournalResult record_uninstall_pending(const Journal& j) {
  auto t = retirement_copy(j);
  if (!t) return fail(t.error());
  bool tried_here = false;
  for (const auto& attempt : t->attempts) tried_here = tried_here || attempt.boot == j.boot;
  if (!one_of(t->stage, {Stage::driver_restart_observed, Stage::package_restart_observed,
                         Stage::driver_unload_observed}) ||
      j.phase != Phase::clean_gen2 || t->attempts.size() >= 3 || tried_here) {
    return fail(MigrationError::Binding);
  }
  t->stage = Stage::uninstall_pending;
  t->uninstall_boot = j.boot;
  t->result.reset();
  t->attempts.push_back(UninstallAttempt{j.boot, std::nullopt});
  auto planned = plan_next(j, Phase::clean_gen2);
  if (!planned) return planned;
  return finish_retirement_successor(j, std::move(*planned), *t);
}

JournalResult record_uninstall_returned(const Journal& j, const NativeResult& result) {
  if (result.success && result.error != 0) return fail(MigrationError::Evidence);
  auto t = retirement_copy(j);
  if (!t) return fail(t.error());
  if (t->stage != Stage::uninstall_pending || !t->uninstall_boot || *t->uninstall_boot != j.boot) {
    return fail(MigrationError::Binding);
  }
  if (t->attempts.empty()) return fail(MigrationError::Evidence);
  if (t->attempts.back().boot != j.boot || t->attempts.back().result) {
    return fail(MigrationError::Binding);
  }
  t->stage = Stage::uninstall_returned;
  t->result = result;
  t->attempts.back().result = result;
  auto planned = plan_next(j, Phase::clean_gen2);
  if (!planned) return planned;
  return finish_retirement_successor(j, std::move(*planned), *t);
}

JournalResult record_await_package_restart(const Journal& j) {
  auto t = retirement_copy(j);
  if (!t) return fail(t.error());
  if (!one_of(t->stage, {Stage::uninstall_pending, Stage::uninstall_returned}) ||
      !t->uninstall_boot || *t->uninstall_boot != j.boot) {
    return fail(MigrationError::Binding);
  }
  t->stage = Stage::await_package_restart;
  auto planned = plan_restart(j);
  if (!planned) return planned;
  return finish_retirement_successor(j, std::move(*planned), *t);
}

JournalResult record_package_after_restart(const Journal& j, const Package& package) {
  if (auto ok = check_driver_package_identity(package); !ok) return fail(ok.error());
  auto t = retirement_copy(j);
  if (!t) return fail(t.error());
  if (t->stage != Stage::driver_restart_observed || t->package || !t->attempts.empty()) {
    return fail(MigrationError::Binding);
  }
  t->stage = Stage::disable_pending;
  t->package = package;
  auto planned = plan_next(j, Phase::clean_gen2);
  if (!planned) return planned;
  return finish_retirement_successor(j, std::move(*planned), *t);
}

JournalResult record_retirement_complete(const Journal& j) {
  auto t = retirement_copy(j);
  if (!t) return fail(t.error());
  if (j.origin != JournalOrigin::fresh || j.phase != Phase::clean_gen2) {
    return fail(MigrationError::Binding);
  }
  bool allowed = false;
  switch (t->stage) {
    case Stage::driver_restart_observed:
    case Stage::driver_unload_observed:
      allowed = t->attempts.empty();
      break;
    case Stage::package_restart_observed:
      allowed = true;
      break;
    case Stage::uninstall_returned:
      if (t->result && t->result->success && t->result->error != 0) {
        return fail(MigrationError::Evidence);
      }
      allowed = t->result && t->result->success && !t->result->restart;
      break;
    default:
      break;
  }
  if (!allowed) return fail(MigrationError::Binding);
  t->stage = Stage::complete;
  auto planned = plan_next(j, Phase::removed);
  if (!planned) return planned;
  return finish_retirement_successor(j, std::move(*planned), *t);
}

void set_driver_unload_diagnostic(bool attempted, std::string outcome, std::uint32_t waited_ms) {
  if (outcome != "stopped") failure_detail = outcome;
  unload_diagnostic = DriverUnloadDiagnostic{attempted, std::move(outcome), waited_ms};
}

std::optional<DriverUnloadDiagnostic> take_driver_unload_diagnostic() {
  std::optional<DriverUnloadDiagnostic> taken = std::move(unload_diagnostic);
  unload_diagnostic.reset();
  return taken;
}

void set_current_failure_detail(std::string detail) {
  failure_detail = std::move(detail);
}

const std::string& current_failure_detail() {
  return failure_detail;
}

}  // namespace quorvan::migration
