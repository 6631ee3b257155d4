#include "quorvan_migration/store/journal_continuation.hpp"

#include "quorvan_migration/store/journal_rules.hpp"

namespace quorvan::migration {
namespace {

using base::fail;
using Variant = MigrationError::Variant;
using Phase = JournalPhase;

// Pre-driver data, or a native drain holding a retirement: such a removal moves into another
// boot only through its retirement steps.
bool retirement_begun(const Journal& j) {
  return j.removal && (j.removal->pre_driver_retirement ||
                       (j.removal->native_drain && j.removal->native_drain->retirement));
}

MigrationError producer_absent() {
  return MigrationError::contract_absent(std::string(kNativeBootProducerAbsent));
}

}  // namespace

base::Result<Journal, MigrationError> plan_journal_after_boot_change(const Journal& p,
                                                                     const Id16& boot) {
  if (auto ok = validate_journal_record(p); !ok) return fail(ok.error());
  if (retirement_begun(p)) return fail(producer_absent());
  if (is_zero(boot)) return fail(MigrationError::Evidence);
  if (boot == p.boot) {
    if (p.phase == Phase::await_restart) return fail(migration_error(Variant::RestartNotObserved));
    return p;
  }
  Phase phase = p.phase;
  if (p.restart) {
    phase = p.restart->resume == RestartResume::verify_driver ? Phase::verify_driver
                                                              : Phase::clean_gen2;
  } else if (p.phase == Phase::restore_legacy || p.phase == Phase::verify_legacy) {
    phase = Phase::clean_gen2;
  }
  auto next = next_journal_record(p, phase);
  if (!next) return next;
  next->boot = boot;
  return next;
}

base::Result<Journal, MigrationError> plan_resumed_journal(const Journal& p, const Id16& boot) {
  if (auto ok = validate_journal_record(p); !ok) return fail(ok.error());
  if (retirement_begun(p)) {
    if (boot != p.boot) return fail(producer_absent());
    return p;
  }
  if (boot != p.boot) return plan_journal_after_boot_change(p, boot);
  switch (p.phase) {
    case Phase::await_restart:
    case Phase::committed:
    case Phase::rolled_back:
      return plan_journal_after_boot_change(p, boot);
    case Phase::restore_legacy:
    case Phase::verify_legacy:
      return next_journal_record(p, Phase::clean_gen2);
    default:
      return next_journal_record(p, p.phase);
  }
}

}  // namespace quorvan::migration
