#include "quorvan_migration/removal/package_retirement.hpp"

#include "quorvan_migration/recovery/boot_witness.hpp"
#include "quorvan_migration/store/install_journal.hpp"
#include "quorvan_migration/store/journal_rules.hpp"
#include "quorvan_migration/removal/removal_journal.hpp"
#include "service_retirement.hpp"

namespace quorvan::migration {
namespace {

using base::fail;
using Stage = RetirementStage;
using Variant = MigrationError::Variant;

// The removal's retirement data: the drain's when it has one, else the pre-driver one.
struct RetirementData {
  const Id16* installation = nullptr;
  const Retirement* retirement = nullptr;
};

base::Result<RetirementData, MigrationError> retirement_data(const Journal& journal) {
  if (!journal.removal) return fail(MigrationError::Evidence);
  const RemovalIntent& removal = *journal.removal;
  if (removal.native_drain) {
    const NativeDrainData& drain = *removal.native_drain;
    return RetirementData{&drain.installation, drain.retirement ? &*drain.retirement : nullptr};
  }
  if (removal.pre_driver_retirement) {
    const PreDriverData& data = *removal.pre_driver_retirement;
    return RetirementData{&data.installation, &data.retirement};
  }
  return fail(MigrationError::Evidence);
}

base::Result<Id16, MigrationError> current_boot(const RemovalContext& context) {
  if (!context.witness) return fail(MigrationError::Untrusted);
  auto boot = recheck_boot_witness(*context.witness);
  if (!boot) return fail(boot.error());
  return boot_identity_bytes(*boot);
}

// One commit: the journal and the context proved again, the boot unchanged since the run read
// it, then the next record committed as the current one's successor.
class PackageRetirement {
 public:
  PackageRetirement(ProtectedInstallStore& store, const RemovalContext& context, const Id16& boot)
      : store_(store), context_(context), boot_(boot) {}

  const Journal& current() const { return store_.slots().ledger.tail; }

  base::Result<void, MigrationError> recheck() const {
    if (auto bound = recheck_removal_journal_binding(context_, current()); !bound) return bound;
    auto now = current_boot(context_);
    if (!now) return fail(now.error());
    if (*now != boot_) return fail(MigrationError::plain(Variant::RestartNotObserved));
    return {};
  }
  base::Result<void, MigrationError> commit(const JournalResult& next) {
    if (!next) return fail(next.error());
    auto committed = check_journal_successor(store_, current(), *next);
    if (!committed) return fail(committed.error());
    return {};
  }
  // The record built before the checks, as the restart-observing steps are.
  template <class Step>
  base::Result<void, MigrationError> built_then_committed(Step step) {
    JournalResult next = step(current());
    if (auto ok = recheck(); !ok) return ok;
    return commit(next);
  }
  // The record built after the checks.
  template <class Step>
  base::Result<void, MigrationError> checked_then_built(Step step) {
    if (auto ok = recheck(); !ok) return ok;
    return commit(step(current()));
  }

 private:
  ProtectedInstallStore& store_;
  const RemovalContext& context_;
  Id16 boot_;
};

}  // namespace

base::Result<void, MigrationError> recheck_removal_journal_binding(const RemovalContext& context,
                                                                   const Journal& journal) {
  if (auto valid = validate_journal_record(journal); !valid) return valid;
  if (journal.origin != JournalOrigin::fresh || journal.candidate != context.candidate) {
    return fail(MigrationError::Binding);
  }
  auto data = retirement_data(journal);
  if (!data) return fail(data.error());
  if (*data->installation != context.installation) return fail(MigrationError::Binding);
  return revalidate_removal_context(context);
}

base::Result<JournalPhase, MigrationError> finish_recovery_package_retirement(
    ProtectedInstallStore& store, const RemovalContext& context) {
  const SlotPairState& slots = store.slots();
  if (slots.poisoned || slots.ledger.poisoned || slots.ledger.pending) {
    return fail(MigrationError::Persistence);
  }
  const Journal journal = slots.ledger.tail;
  if (auto bound = recheck_removal_journal_binding(context, journal); !bound) {
    return fail(bound.error());
  }
  auto data = retirement_data(journal);
  if (!data) return fail(data.error());
  const Retirement* retirement = data->retirement;
  // Only a package uninstall that succeeded outright is finished here.
  const bool accepted = retirement != nullptr &&
                        (retirement->stage == Stage::uninstall_returned ||
                         retirement->stage == Stage::await_package_restart ||
                         retirement->stage == Stage::package_restart_observed) &&
                        retirement->result && retirement->result->success &&
                        retirement->result->error == 0 && !retirement->result->restart;
  if (!accepted) return fail(MigrationError::Binding);
  if (!retirement->package) return fail(MigrationError::Evidence);
  const Package package = *retirement->package;
  const Stage stage = retirement->stage;

  auto boot = current_boot(context);
  if (!boot) return fail(boot.error());
  const bool restarted = journal.boot != *boot;
  if (stage == Stage::await_package_restart && !restarted) return JournalPhase::await_restart;
  auto removed = is_driver_package_removed(context, package);
  if (!removed) return fail(removed.error());
  if (!*removed) return fail(MigrationError::plain(Variant::PendingOperation));
  if (auto stopped = verify_removal_terminal_state(context, journal, &package); !stopped) {
    return fail(stopped.error());
  }

  PackageRetirement run(store, context, *boot);
  const Id16 now = *boot;
  const auto observed = [&now](const Journal& j) {
    return record_retirement_restart_observed(j, now);
  };
  if (restarted) {
    base::Result<void, MigrationError> recorded;
    switch (stage) {
      case Stage::uninstall_returned:
        recorded = run.checked_then_built(record_await_package_restart);
        if (recorded) recorded = run.built_then_committed(observed);
        break;
      case Stage::await_package_restart:
        recorded = run.built_then_committed(observed);
        break;
      default:
        recorded = run.built_then_committed(
            [&now](const Journal& j) { return carry_retirement_over_restart(j, now); });
        break;
    }
    if (!recorded) return fail(recorded.error());
  }
  if (auto deleted = delete_product_services(context, run.current(), &package); !deleted) {
    return fail(deleted.error());
  }
  if (auto done = run.checked_then_built(record_retirement_complete); !done) {
    return fail(done.error());
  }
  return run.current().phase;
}

}  // namespace quorvan::migration
