#include "quorvan_migration/store/journal_rules.hpp"

#include <limits>

#include "platform/security/crypto.hpp"

namespace quorvan::migration {
namespace {

using base::fail;
using Variant = MigrationError::Variant;
using Stage = RetirementStage;
using Phase = JournalPhase;

constexpr std::string_view kJournalDomain = "Quorvan-migration-journal/1";
constexpr std::uint32_t kUnloadWaitLimitMs = 70000;

base::Result<void, MigrationError> refused() {
  return fail(migration_error(Variant::Journal));
}

Phase phase_for_stage(Stage stage) {
  switch (stage) {
    case Stage::await_driver_restart:
    case Stage::await_package_restart:
      return Phase::await_restart;
    case Stage::complete:
      return Phase::removed;
    default:
      return Phase::clean_gen2;
  }
}

bool stage_has_uninstall(const Retirement& t) {
  switch (t.stage) {
    case Stage::disable_pending:
    case Stage::await_driver_restart:
    case Stage::driver_restart_observed:
    case Stage::await_driver_unload:
    case Stage::driver_unload_observed:
      return false;
    case Stage::complete:
      return !t.attempts.empty();
    default:
      return true;
  }
}

bool result_sound(const std::optional<NativeResult>& result) {
  return !result || !result->success || result->error == 0;
}

base::Result<void, MigrationError> check_retirement_consistency(const Journal& j, const Id16& r,
                                                                const Id16& d, bool unload_capable,
                                                                const Retirement& t) {
  if (t.package) {
    if (auto ok = check_driver_package_identity(*t.package); !ok) return ok;
  }
  if (j.origin != JournalOrigin::fresh || j.boot != r) return refused();
  const bool unload_stage =
      t.stage == Stage::await_driver_unload || t.stage == Stage::driver_unload_observed;
  if (!t.unload_allowed) {
    if (unload_stage || t.unload) return refused();
  } else if (!unload_capable || !t.package) {
    return refused();
  }
  if (t.stage == Stage::disable_pending && t.unload) return refused();
  if (t.stage == Stage::driver_unload_observed && (!t.unload || t.unload->boot != r)) {
    return refused();
  }
  if (t.stage == Stage::await_driver_unload && (t.unload || r != d)) return refused();
  if (t.stage != Stage::disable_pending && t.unload &&
      (t.unload->boot != d || t.unload->waited_ms > kUnloadWaitLimitMs)) {
    return refused();
  }
  if (j.phase != phase_for_stage(t.stage) || t.attempts.size() > 3) return refused();

  const bool with_uninstall = stage_has_uninstall(t);
  if (!with_uninstall) {
    if (t.uninstall_boot || t.result || !t.attempts.empty()) return refused();
  } else {
    if (!t.package || !t.uninstall_boot || is_zero(*t.uninstall_boot)) return refused();
    if (*t.uninstall_boot == d && (!t.unload || t.unload->boot != *t.uninstall_boot)) {
      return refused();
    }
  }
  if (t.stage == Stage::uninstall_pending && t.result) return refused();
  if (t.stage == Stage::uninstall_returned && !t.result) return refused();
  if (!result_sound(t.result)) return refused();

  if (with_uninstall) {
    if (t.attempts.empty()) return refused();
    for (std::size_t i = 0; i < t.attempts.size(); ++i) {
      const auto& attempt = t.attempts[i];
      if (is_zero(attempt.boot)) return refused();
      for (std::size_t k = 0; k < i; ++k) {
        if (t.attempts[k].boot == attempt.boot) return refused();
      }
      if (attempt.boot == d && (i != 0 || !t.unload || t.unload->boot != attempt.boot)) {
        return refused();
      }
      if (!result_sound(attempt.result)) return refused();
    }
    const auto& last = t.attempts.back();
    if (last.boot != *t.uninstall_boot || last.result != t.result) return refused();
  }

  const bool uninstall_here = t.uninstall_boot && *t.uninstall_boot == r;
  switch (t.stage) {
    case Stage::disable_pending:
    case Stage::await_driver_restart:
    case Stage::await_driver_unload:
      return {};
    default:
      break;
  }
  if (d == r && (!t.unload || t.unload->boot != r)) return refused();
  switch (t.stage) {
    case Stage::uninstall_pending:
    case Stage::uninstall_returned:
    case Stage::await_package_restart:
      return uninstall_here ? base::Result<void, MigrationError>{} : refused();
    case Stage::driver_unload_observed:
      return {};
    case Stage::driver_restart_observed:
      return d == r ? refused() : base::Result<void, MigrationError>{};
    case Stage::package_restart_observed:
      return d == r || uninstall_here ? refused() : base::Result<void, MigrationError>{};
    case Stage::complete: {
      const bool clean_result =
          t.result && t.result->success && t.result->error == 0 && !t.result->restart;
      if (!with_uninstall || !uninstall_here || clean_result) return {};
      return refused();
    }
    default:
      return refused();
  }
}

base::Result<void, MigrationError> check_removal_consistency(const Journal& j) {
  const RemovalIntent& intent = *j.removal;
  if (intent.native_drain && intent.pre_driver_retirement) return refused();
  if (intent.native_drain) {
    const NativeDrainData& n = *intent.native_drain;
    const bool schema_sound =
        (n.schema == 1 && n.lifecycle.value == 0) || (n.schema == 2 && n.lifecycle.value == 1);
    if (!schema_sound) return refused();
    if (is_zero(n.installation) || is_zero(n.boot) || is_zero(n.driver) ||
        is_zero(n.recovery_epoch) || n.boot == n.driver || n.boot == n.recovery_epoch ||
        n.driver == n.recovery_epoch) {
      return refused();
    }
    if (n.interrupt_ms == 0 || n.loader == 0) return refused();
    if (!n.retirement && n.boot != intent.boot) return refused();
    if (n.policy_floor > intent.policy_floor) return refused();
    if (n.policy_floor != intent.policy_floor && intent.previous_floor == 0) return refused();
    if (n.generation != intent.generation) return refused();
    if (n.original_intent_sequence <= 1 || n.original_intent_sequence >= intent.intent_sequence ||
        intent.intent_sequence > j.sequence) {
      return refused();
    }
    if (!n.retirement) return {};
    if (!n.retirement->package) return refused();
    return check_retirement_consistency(j, intent.boot, n.boot,
                                        n.schema == 2 && n.lifecycle.value == 1, *n.retirement);
  }
  if (intent.pre_driver_retirement) {
    const PreDriverData& p = *intent.pre_driver_retirement;
    if (is_zero(p.installation) || is_zero(p.boot) || p.original_intent_sequence <= 1 ||
        p.original_intent_sequence >= intent.intent_sequence) {
      return refused();
    }
    return check_retirement_consistency(j, intent.boot, p.boot, false, p.retirement);
  }
  return {};
}

std::uint64_t origin_sequence(const RemovalIntent& intent) {
  if (intent.native_drain) return intent.native_drain->original_intent_sequence;
  if (intent.pre_driver_retirement) return intent.pre_driver_retirement->original_intent_sequence;
  return intent.intent_sequence;
}

bool one_of(Phase phase, std::initializer_list<Phase> phases) {
  for (Phase p : phases) {
    if (p == phase) return true;
  }
  return false;
}

}  // namespace

const Retirement* journal_retirement(const Journal& record) {
  if (!record.removal) return nullptr;
  const RemovalIntent& intent = *record.removal;
  if (intent.native_drain && intent.native_drain->retirement) {
    return &*intent.native_drain->retirement;
  }
  if (intent.pre_driver_retirement) return &intent.pre_driver_retirement->retirement;
  return nullptr;
}

bool carries_retirement(const Journal& record) {
  return journal_retirement(record) != nullptr;
}

bool native_drain_in_current_boot(const Journal& record) {
  if (is_zero(record.boot) || !record.removal || !record.removal->native_drain) return false;
  const NativeDrainData& n = *record.removal->native_drain;
  return n.schema == 2 && n.lifecycle.value == 1 && n.boot == record.boot;
}

base::Result<void, MigrationError> validate_journal_record(const Journal& j) {
  if ((j.schema != 1 && j.schema != 2) || (j.schema == 1) != !j.removal) return refused();
  if (is_zero(j.transaction) || is_zero(j.boot) || is_zero(j.candidate)) return refused();
  if (j.sequence == 0 || (j.sequence == 1) != is_zero(j.previous)) return refused();
  const bool origin_sound =
      (j.origin == JournalOrigin::fresh && !j.backup) ||
      (j.origin == JournalOrigin::normal_v1 && j.backup && !is_zero(*j.backup));
  if (!origin_sound) return refused();
  const bool retiring = carries_retirement(j);
  if (j.restart_count > (retiring ? 7 : 3)) return refused();
  if (j.baseline_restored) {
    if (!one_of(j.phase, {Phase::await_restart, Phase::clean_gen2, Phase::verify_legacy,
                          Phase::rolled_back})) {
      return refused();
    }
  } else if (one_of(j.phase, {Phase::verify_legacy, Phase::rolled_back})) {
    return refused();
  }
  if (j.removal) {
    const RemovalIntent& intent = *j.removal;
    if (is_zero(intent.namespace_digest) || is_zero(intent.attempt) || is_zero(intent.boot)) {
      return refused();
    }
    if (intent.intent_sequence < 2 || intent.intent_sequence > j.sequence) return refused();
    if (intent.generation < origin_sequence(intent) || intent.generation <= intent.previous_floor ||
        intent.generation <= intent.policy_floor) {
      return refused();
    }
    if (!one_of(j.phase, {Phase::await_restart, Phase::clean_gen2, Phase::restore_legacy,
                          Phase::verify_legacy, Phase::rolled_back, Phase::removed})) {
      return refused();
    }
    if (auto ok = check_removal_consistency(j); !ok) return ok;
  }
  if (j.phase == Phase::removed) {
    const Retirement* t = journal_retirement(j);
    if (!j.removal || j.origin != JournalOrigin::fresh || t == nullptr ||
        t->stage != Stage::complete) {
      return refused();
    }
  }
  if (!j.restart) {
    if (j.phase == Phase::await_restart) return refused();
    return {};
  }
  const Restart& restart = *j.restart;
  if (restart.resume == RestartResume::clean_gen2 && !retiring) return refused();
  if (j.phase != Phase::await_restart || restart.previous_boot != j.boot ||
      (restart.resume == RestartResume::verify_legacy) != j.baseline_restored ||
      restart.count != j.restart_count || restart.count < 1) {
    return refused();
  }
  return {};
}

base::Result<Digest32, MigrationError> digest_migration_journal(const Journal& record) {
  if (auto ok = validate_journal_record(record); !ok) return fail(ok.error());
  return platform::sha256_with_domain(kJournalDomain, write_record(record));
}

base::Result<std::string, MigrationError> encode_journal_entry(const Journal& record) {
  auto digest = digest_migration_journal(record);
  if (!digest) return fail(digest.error());
  std::string body = write_record(JournalEntry{record, *digest});
  if (body.size() > kJournalEntryLimit) return fail(migration_error(Variant::Journal));
  return body;
}

base::Result<Journal, MigrationError> parse_journal_entry(std::string_view bytes,
                                                          const Id16& transaction,
                                                          std::uint64_t min_sequence) {
  const MigrationError journal = migration_error(Variant::Journal);
  if (bytes.empty() || bytes.size() > kJournalEntryLimit || min_sequence == 0) return fail(journal);
  auto entry = read_record<JournalEntry>(bytes);
  if (!entry) return fail(journal);
  if (auto ok = validate_journal_record(entry->record); !ok) return fail(ok.error());
  if (entry->record.transaction != transaction || entry->record.sequence < min_sequence) {
    return fail(journal);
  }
  auto digest = digest_migration_journal(entry->record);
  if (!digest) return fail(digest.error());
  if (*digest != entry->sha256) return fail(journal);
  return std::move(entry->record);
}

base::Result<Journal, MigrationError> next_journal_record(const Journal& current,
                                                          JournalPhase phase) {
  auto digest = digest_migration_journal(current);
  if (!digest) return fail(digest.error());
  if (current.sequence == std::numeric_limits<std::uint64_t>::max()) {
    return fail(migration_error(Variant::Overflow));
  }
  Journal next = current;
  next.sequence = current.sequence + 1;
  next.previous = *digest;
  next.phase = phase;
  next.restart.reset();
  return next;
}

base::Result<Journal, MigrationError> enter_await_restart(const Journal& current,
                                                          RestartResume resume) {
  const unsigned limit = resume == RestartResume::clean_gen2 && carries_retirement(current) ? 7 : 3;
  if (current.restart_count >= limit) return fail(migration_error(Variant::RepeatedRestart));
  auto next = next_journal_record(current, Phase::await_restart);
  if (!next) return next;
  next->restart =
      Restart{current.boot, resume, static_cast<std::uint8_t>(current.restart_count + 1)};
  next->restart_count = static_cast<std::uint8_t>(current.restart_count + 1);
  return next;
}

}  // namespace quorvan::migration
