#include "driver_retirement.hpp"

#include <string>

#include "platform/model/driver_store.hpp"
#include "platform/model/service_control.hpp"
#include "quorvan_migration/recovery/admission_reclaim.hpp"
#include "quorvan_migration/removal/driver_unload.hpp"
#include "quorvan_migration/store/install_journal.hpp"
#include "quorvan_migration/store/journal_rules.hpp"
#include "quorvan_migration/operations/service_install.hpp"
#include "service_retirement.hpp"

namespace quorvan::migration {
namespace {

namespace svc = platform::service;
using base::fail;
using Stage = RetirementStage;
using Phase = JournalPhase;
using Variant = MigrationError::Variant;

constexpr std::size_t kNativeTextLimit = 32'000;

base::Result<Id16, MigrationError> current_boot(const RemovalContext& context) {
  if (!context.witness) return fail(MigrationError::Untrusted);
  auto boot = recheck_boot_witness(*context.witness);
  if (!boot.ok()) return fail(boot.error());
  return boot_identity_bytes(boot.value());
}

// A store whose last write did not finish is not written to again.
bool store_unusable(const ProtectedInstallStore& store) {
  return store.slots().poisoned || store.slots().ledger.poisoned || store.slots().ledger.pending;
}

// One retirement run over the held store: the journal it last read or committed, and every
// commit checked as that journal's successor.
class RetirementRun {
 public:
  RetirementRun(ProtectedInstallStore& store, const RemovalContext& context)
      : store_(store), context_(context) {}

  base::Result<Phase, MigrationError> run(bool allow_unload);

 private:
  enum class Next { step, done };
  using StepResult = base::Result<Next, MigrationError>;

  // The successor committed; the run goes on from it.
  StepResult commit(const JournalResult& planned) {
    if (!planned.ok()) return fail(planned.error());
    if (store_unusable(store_)) return fail(MigrationError::Persistence);
    auto committed = check_journal_successor(store_, store_.slots().ledger.tail, planned.value());
    if (!committed.ok()) return fail(committed.error());
    return Next::step;
  }
  StepResult finish(Phase phase) {
    phase_ = phase;
    return Next::done;
  }
  const Journal& journal() const { return store_.slots().ledger.tail; }
  const Package* package_of(const migration::Retirement& t) const {
    return t.package ? &*t.package : nullptr;
  }

  StepResult step(bool allow_unload);
  StepResult disable_action(const Journal& j, const Id16& boot);
  StepResult unload_action(const Journal& j, const Id16& boot);
  StepResult package_action(const Journal& j, const Id16& boot);
  StepResult result_action(const Journal& j);
  StepResult observe_restart(const Journal& j, const Id16& boot, bool carry);
  StepResult complete_with_commit(const Journal& j, const Package* package);
  StepResult defer_removal_to_restart(const Journal& j, std::string_view detail, bool attempted);

  ProtectedInstallStore& store_;
  const RemovalContext& context_;
  Phase phase_ = Phase::clean_gen2;
};

base::Result<Phase, MigrationError> RetirementRun::run(bool allow_unload) {
  if (!context_.service_manager) return fail(MigrationError::Untrusted);
  if (auto reclaim = refuse_admission_reclaim_successor(*context_.service_manager); !reclaim.ok()) {
    return fail(reclaim.error());
  }
  if (store_unusable(store_)) return fail(MigrationError::Persistence);
  for (int taken = 0; taken < kRetirementStepLimit; ++taken) {
    auto next = step(allow_unload);
    if (!next.ok()) return fail(next.error());
    if (next.value() == Next::done) return phase_;
  }
  return fail(migration_error(Variant::Transition));
}

RetirementRun::StepResult RetirementRun::step(bool allow_unload) {
  if (store_unusable(store_)) return fail(MigrationError::Persistence);
  const Journal j = journal();
  if (auto bound = check_retirement_binding(store_, context_, j); !bound.ok()) {
    return fail(bound.error());
  }
  auto boot = current_boot(context_);
  if (!boot.ok()) return fail(boot.error());
  const migration::Retirement* t = journal_retirement(j);
  if (t == nullptr) {
    auto package = discover_retirement_package(store_, context_, j);
    if (!package.ok()) return fail(package.error());
    auto again = current_boot(context_);
    if (!again.ok()) return fail(again.error());
    if (again.value() != boot.value()) return fail(migration_error(Variant::RestartNotObserved));
    return commit(record_drained_driver_package(j, package.value(), boot.value(), allow_unload));
  }
  const bool boot_changed = boot.value() != j.boot;
  switch (t->stage) {
    case Stage::disable_pending:
      return disable_action(j, boot.value());
    case Stage::await_driver_restart:
    case Stage::await_package_restart:
      if (!boot_changed) return finish(Phase::await_restart);
      return observe_restart(j, boot.value(), false);
    case Stage::driver_restart_observed:
    case Stage::driver_unload_observed:
      if (boot_changed) return observe_restart(j, boot.value(), true);
      return package_action(j, boot.value());
    case Stage::package_restart_observed:
      if (boot_changed) return observe_restart(j, boot.value(), true);
      if (!t->package) return fail(MigrationError::Evidence);
      return package_action(j, boot.value());
    case Stage::uninstall_pending: {
      // Cut off inside the uninstall: whether it took effect is known only after a restart.
      auto next = commit(record_await_package_restart(j));
      if (!next.ok() || boot_changed) return next;
      return finish(Phase::await_restart);
    }
    case Stage::uninstall_returned:
      if (boot_changed) return commit(record_await_package_restart(j));
      return result_action(j);
    case Stage::complete: {
      const Package* package = package_of(*t);
      if (auto done = verify_removal_terminal_state(context_, j, package); !done.ok()) {
        return fail(done.error());
      }
      if (auto deleted = delete_product_services(context_, j, package); !deleted.ok()) {
        return fail(deleted.error());
      }
      if (auto bound = check_retirement_binding(store_, context_, j); !bound.ok()) {
        return fail(bound.error());
      }
      return finish(Phase::removed);
    }
    case Stage::await_driver_unload:
      if (boot_changed) return commit(record_await_driver_restart(j));
      return unload_action(j, boot.value());
  }
  return fail(migration_error(Variant::Transition));
}

// The services brought to stopped and disabled around the package proof; then an unload when
// the user allowed one and the drain parked the driver in this boot, else a restart.
RetirementRun::StepResult RetirementRun::disable_action(const Journal& j, const Id16& boot) {
  const migration::Retirement& t = *journal_retirement(j);
  const Package* package = package_of(t);
  if (package != nullptr) {
    if (auto matched = match_package_to_removal_namespace(context_, *package); !matched.ok()) {
      return fail(matched.error());
    }
    if (auto seen = verify_removal_driver_package(context_, *package, false); !seen.ok()) {
      return fail(seen.error());
    }
  }
  if (auto disabled = disable_product_services(context_, package, true); !disabled.ok()) {
    return fail(disabled.error());
  }
  if (package != nullptr) {
    if (auto seen = verify_removal_driver_package(context_, *package, false); !seen.ok()) {
      return fail(seen.error());
    }
  }
  if (auto valid = revalidate_removal_context(context_); !valid.ok()) return fail(valid.error());
  if (auto bound = check_retirement_binding(store_, context_, j); !bound.ok()) {
    return fail(bound.error());
  }
  if (package != nullptr && driver_unload_may_begin(j) && boot == j.boot) {
    auto gate = check_driver_unload_gate(context_, j, *package);
    if (gate.ok() && gate->pass) return commit(record_await_driver_unload(j));
    set_driver_unload_diagnostic(false, std::string(gate.ok() ? gate->detail : kUnloadError), 0);
  }
  auto now = current_boot(context_);
  if (!now.ok()) return fail(now.error());
  auto next = commit(record_disable_needs_restart(j, now.value()));
  if (!next.ok() || now.value() != j.boot) return next;
  return finish(Phase::await_restart);
}

RetirementRun::StepResult RetirementRun::defer_removal_to_restart(const Journal& j,
                                                            std::string_view detail,
                                                            bool attempted) {
  set_driver_unload_diagnostic(attempted, std::string(detail), 0);
  auto next = commit(record_await_driver_restart(j));
  if (!next.ok()) return next;
  return finish(Phase::await_restart);
}

RetirementRun::StepResult RetirementRun::unload_action(const Journal& j, const Id16& boot) {
  const migration::Retirement& t = *journal_retirement(j);
  if (!t.package) return fail(MigrationError::Evidence);
  const Package& package = *t.package;
  // Already stopped (an earlier run's stop took effect): nothing to send.
  if (verify_product_services_stopped(context_, &package).ok()) {
    if (auto bound = check_retirement_binding(store_, context_, j); !bound.ok()) {
      return fail(bound.error());
    }
    set_driver_unload_diagnostic(false, "stopped", 0);
    return commit(record_driver_unload_observed(j, boot, 0));
  }
  auto gate = check_driver_unload_gate(context_, j, package);
  if (!gate.ok()) return defer_removal_to_restart(j, kUnloadError, false);
  if (!gate->pass) return defer_removal_to_restart(j, gate->detail, false);
  auto proof = prove_driver_unloaded(context_, package);
  if (!proof.ok()) return defer_removal_to_restart(j, kUnloadError, true);
  switch (proof->outcome) {
    case UnloadOutcome::NotAttempted:
      return defer_removal_to_restart(j, proof->detail, false);
    case UnloadOutcome::Refused:
      return defer_removal_to_restart(j, proof->detail, true);
    case UnloadOutcome::Unloaded:
      break;
  }
  const std::uint32_t waited = std::min(proof->waited_ms, kUnloadWaitCeilingMs);
  auto now = current_boot(context_);
  const bool proven = now.ok() && now.value() == j.boot &&
                      verify_removal_terminal_state(context_, j, &package).ok() &&
                      check_retirement_binding(store_, context_, j).ok();
  if (!proven) return defer_removal_to_restart(j, "driver_unload_proof_failed", true);
  set_driver_unload_diagnostic(true, "stopped", waited);
  return commit(record_driver_unload_observed(j, boot, waited));
}

RetirementRun::StepResult RetirementRun::observe_restart(const Journal& j, const Id16& boot,
                                                   bool carry) {
  const migration::Retirement& t = *journal_retirement(j);
  if (auto stopped = verify_removal_terminal_state(context_, j, package_of(t)); !stopped.ok()) {
    return fail(stopped.error());
  }
  if (auto bound = check_retirement_binding(store_, context_, j); !bound.ok()) {
    return fail(bound.error());
  }
  return commit(carry ? carry_retirement_over_restart(j, boot)
                      : record_retirement_restart_observed(j, boot));
}

// The driver is out of the kernel: the package removed unless it already is gone.
RetirementRun::StepResult RetirementRun::package_action(const Journal& j, const Id16&) {
  const migration::Retirement& t = *journal_retirement(j);
  const Package* package = package_of(t);
  if (auto stopped = verify_removal_terminal_state(context_, j, package); !stopped.ok()) {
    return fail(stopped.error());
  }
  if (package == nullptr) {
    // A retirement begun without a package has nothing to uninstall.
    if (auto deleted = delete_product_services(context_, j, nullptr); !deleted.ok()) {
      return fail(deleted.error());
    }
    return complete_with_commit(j, nullptr);
  }
  auto removed = is_driver_package_removed(context_, *package);
  if (!removed.ok()) return fail(removed.error());
  if (removed.value()) return complete_with_commit(j, package);
  if (auto present = verify_removal_driver_package(context_, *package, false); !present.ok()) {
    return fail(present.error());
  }
  // The attempt is committed before the call, so a run cut off inside it never repeats it in
  // the same boot.
  if (auto pending = commit(record_uninstall_pending(j)); !pending.ok()) return pending;
  const Journal attempt = journal();
  if (auto bound = check_retirement_binding(store_, context_, attempt); !bound.ok()) {
    return fail(bound.error());
  }
  auto result = uninstall_driver_package(context_, *package);
  if (!result.ok()) return fail(result.error());
  return commit(record_uninstall_returned(attempt, result.value()));
}

RetirementRun::StepResult RetirementRun::result_action(const Journal& j) {
  const migration::Retirement& t = *journal_retirement(j);
  if (!t.result) return fail(MigrationError::Evidence);
  const NativeResult& result = *t.result;
  if (!result.success || result.restart) {
    auto next = commit(record_await_package_restart(j));
    if (!next.ok()) return next;
    return finish(Phase::await_restart);
  }
  if (result.error != 0) return fail(MigrationError::Evidence);
  return complete_with_commit(j, package_of(t));
}

RetirementRun::StepResult RetirementRun::complete_with_commit(const Journal& j, const Package* package) {
  if (auto done = verify_removal_terminal_state(context_, j, package); !done.ok()) {
    return fail(done.error());
  }
  if (auto deleted = delete_product_services(context_, j, package); !deleted.ok()) {
    return fail(deleted.error());
  }
  if (auto bound = check_retirement_binding(store_, context_, j); !bound.ok()) {
    return fail(bound.error());
  }
  if (auto next = commit(record_retirement_complete(j)); !next.ok()) return next;
  return finish(journal().phase);
}

}  // namespace

base::Result<void, MigrationError> check_retirement_binding(ProtectedInstallStore& store,
                                                            const RemovalContext& context,
                                                            const Journal& journal) {
  if (auto valid = validate_journal_record(journal); !valid.ok()) return valid;
  if (journal.baseline_restored) return fail(MigrationError::Binding);
  if (store.installation() != context.installation || journal.candidate != context.candidate) {
    return fail(MigrationError::Binding);
  }
  if (!journal.removal) return fail(MigrationError::Evidence);
  // Nobody else writes the held store: the journal is still its current one.
  if (!(store.slots().ledger.tail == journal)) return fail(MigrationError::Binding);
  return revalidate_removal_context(context);
}

base::Result<Package, MigrationError> discover_retirement_package(ProtectedInstallStore& store,
                                                                  const RemovalContext& context,
                                                                  const Journal& journal) {
  if (auto bound = check_retirement_binding(store, context, journal); !bound.ok()) {
    return fail(bound.error());
  }
  auto boot = current_boot(context);
  if (!boot.ok()) return fail(boot.error());
  auto package = find_driver_package(context);
  if (!package.ok()) return fail(package.error());
  if (boot.value() == journal.boot) {
    // The driver service still loads the image of this package's driver-store folder.
    auto driver = verify_product_service_registration(context, kDriverServiceName,
                                                      svc::kDemandStart, &package.value(), false);
    if (!driver.ok()) return fail(driver.error());
  } else if (auto modules = require_stable_module_inspection(); !modules.ok()) {
    return fail(modules.error());
  }
  // The other services are registered as installed or disabled and stopped; the updater may
  // still run in the journal's own boot, since the disable step that follows stops it.
  for (std::string_view name : {kRouteServiceName, kRecoveryServiceName, kUpdaterServiceName,
                                kInstallResumeServiceName}) {
    auto present = probe_service_exists(*context.service_manager, name);
    if (!present.ok()) return fail(present.error());
    if (!present.value()) continue;
    auto service = verify_product_service_registration(
        context, name, installed_service_start_type(name), &package.value(), false);
    if (!service.ok()) {
      service = verify_product_service_registration(context, name, svc::kDisabled,
                                                    &package.value(), false);
    }
    if (!service.ok()) return fail(service.error());
    if (name == kUpdaterServiceName && boot.value() == journal.boot) continue;
    if (auto stopped = require_service_stopped(service.value()); !stopped.ok()) {
      return fail(stopped.error());
    }
  }
  return package;
}

base::Result<NativeResult, MigrationError> uninstall_driver_package(const RemovalContext& context,
                                                                    const Package& package) {
  if (auto stopped = verify_product_services_stopped(context, &package); !stopped.ok()) {
    return fail(stopped.error());
  }
  if (auto unique = verify_removal_driver_package(context, package, true); !unique.ok()) {
    return fail(unique.error());
  }
  const std::string& name = package.published_inf;
  // The UTF-16 length: one unit per character, two for one beyond the basic plane.
  std::size_t units = 0;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) != 0x80) ++units;
    if (byte >= 0xF0) ++units;
  }
  if (name.empty() || name.find('\0') != std::string::npos || units > kNativeTextLimit) {
    return fail(MigrationError::Untrusted);
  }
  const platform::DriverInstallOutcome outcome = platform::di_uninstall_driver(name);
  return NativeResult{outcome.success, outcome.success ? 0u : outcome.error, outcome.restart};
}

base::Result<JournalPhase, MigrationError> advance_driver_retirement(ProtectedInstallStore& store,
                                                                     const RemovalContext& context,
                                                                     bool allow_unload) {
  return RetirementRun(store, context).run(allow_unload);
}

}  // namespace quorvan::migration
