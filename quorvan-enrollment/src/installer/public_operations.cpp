#include "quorvan_enrollment/installer/public_operations.hpp"

#include <optional>
#include <string>

#include "earlier_retirement.hpp"
#include "quorvan_enrollment/installer/install_advance.hpp"
#include "quorvan_enrollment/installer/install_plan.hpp"
#include "quorvan_enrollment/recovery/install_resume_service.hpp"
#include "quorvan_enrollment/recovery/native_continuation.hpp"
#include "quorvan_migration/plan/install_context.hpp"
#include "quorvan_migration/recovery/boot_witness.hpp"
#include "quorvan_migration/plan/existing_installation.hpp"
#include "quorvan_migration/recovery/install_continuation.hpp"
#include "quorvan_migration/plan/install_plan.hpp"
#include "quorvan_migration/plan/install_reservation.hpp"
#include "quorvan_migration/recovery/resume_journal_steps.hpp"
#include "quorvan_migration/plan/install_stage.hpp"
#include "quorvan_migration/removal/removal_context.hpp"
#include "quorvan_migration/removal/removal_journal.hpp"

namespace quorvan::quorvan_enrollment {

namespace {

// A step's outcome byte as the journal phase it names.
OperationResult phase_of(const base::Result<std::uint8_t, MigrationError>& outcome) {
  if (!outcome.ok()) return base::fail(outcome.error());
  return static_cast<migration::JournalPhase>(outcome.value());
}

// The store holds work another run left unfinished.
bool store_work_pending(const migration::ProtectedInstallStore& store) {
  const auto& slots = store.slots();
  return slots.poisoned || slots.ledger.poisoned || slots.ledger.pending;
}

// The store of an install still in progress, with its resume binding and resume evidence
// proved; any work another run left unfinished is Persistence.
base::Result<migration::BoundInstall, MigrationError> open_in_progress_store() {
  auto directory = migration::open_protected_store_directory();
  if (!directory.ok()) return base::fail(directory.error());
  auto store = migration::open_install_store();
  if (!store.ok()) return base::fail(store.error());
  if (auto bound = verify_resume_binding(store.value()); !bound.ok()) {
    return base::fail(bound.error());
  }
  auto evidence = migration::reserve_install_for_store(store.value());
  if (!evidence.ok()) return base::fail(evidence.error());
  if (store_work_pending(store.value())) return base::fail(MigrationError::Persistence);
  return migration::BoundInstall{std::move(store).value(), std::move(evidence).value()};
}

// A committed installation has nothing left to resume: it is verified in place, read as it
// stands and let go first, never opened for update under the running route service that holds
// its store. None when the store is not committed.
std::optional<OperationResult> verify_committed_in_place(const migration::Digest32& expected) {
  auto committed = migration::open_protected_install_store();
  if (!committed.ok()) return std::nullopt;
  if (committed.value().binding().candidate != expected) {
    return OperationResult(base::fail(MigrationError::Binding));
  }
  { const auto released = std::move(committed).value(); }
  return phase_of(advance_install_step(std::nullopt, false));
}

}  // namespace

OperationResult install_with_authorization_pipe(const std::filesystem::path& payload) {
  migration::set_install_stage("preflight");
  if (auto loaded = load_install_payload(payload); !loaded.ok()) {
    return base::fail(loaded.error());
  }
  if (auto root = migration::verify_witness_registry_root(); !root.ok()) {
    return base::fail(root.error());
  }
  if (auto fresh = require_fresh_machine(); !fresh.ok()) return base::fail(fresh.error());
  // What the machine holds decides the road: a fresh install, or this build's own install (a
  // rerun of the plan continues it); everything else is another operation's.
  switch (const auto decision = migration::assess_existing_installation().decision;
          decision.kind) {
    case migration::DecisionKind::NoInstallation:
    case migration::DecisionKind::ResumeCurrent:
      break;
    case migration::DecisionKind::CurrentCommitted:
      migration::set_install_stage("verify_existing");
      return phase_of(advance_install());
    case migration::DecisionKind::CurrentAwaitingRestart:
      return resume_with_authorization_pipe(payload);
    case migration::DecisionKind::Replaceable:
    case migration::DecisionKind::Refused:
      return base::fail(MigrationError::contract_absent("incomplete_installation_replaceable"));
    case migration::DecisionKind::RecoveryServicesActive:
      return base::fail(MigrationError::plain(MigrationError::Variant::PendingOperation));
  }
  migration::set_install_stage("debug_privilege");
  auto privilege = migration::acquire_removal_debug_privilege();
  if (!privilege.ok()) return base::fail(privilege.error());
  auto bound = run_install_plan_from_payload(payload);
  migration::set_install_stage("restore_privilege");
  auto restored = migration::restore_removal_privilege(privilege.value());
  if (!bound.ok()) return base::fail(bound.error());
  if (!restored.ok()) return base::fail(restored.error());
  migration::set_install_stage("prepared_identity");
  migration::ContinuationBinding expected;
  {
    // The store and the reservation are let go: the service takes them over.
    migration::BoundInstall held = std::move(bound).value();
    if (store_work_pending(held.store)) return base::fail(MigrationError::Persistence);
    const migration::Journal& journal = migration::current_journal(held.store);
    expected.installation = held.store.installation();
    expected.transaction = journal.transaction;
    expected.candidate = journal.candidate;
  }
  migration::set_install_stage("install_service");
  if (auto ran = retry_install_resume_check(); !ran.ok()) return base::fail(ran.error());
  migration::set_install_stage("service_result");
  return phase_of(check_after_resume_service(expected));
}

OperationResult install_with_credentials(const std::filesystem::path& payload,
                                         std::optional<InstallAuthorization> credential) {
  // Every early return drops `credential`, which wipes it.
  migration::set_install_stage("preflight");
  if (auto loaded = load_install_payload(payload); !loaded.ok()) return base::fail(loaded.error());
  if (auto root = migration::verify_witness_registry_root(); !root.ok()) {
    return base::fail(root.error());
  }
  if (auto fresh = require_fresh_machine(); !fresh.ok()) return base::fail(fresh.error());
  migration::set_install_stage("open_native");
  auto context = open_continuation_context(payload, std::move(credential));
  if (!context.ok()) return base::fail(context.error());
  auto bound = run_install_plan_from_payload(payload);
  if (!bound.ok()) {
    (void)context.value()->close();
    return base::fail(bound.error());
  }
  // The reservation stays held until the continuation is over; the store goes to the drive.
  migration::BoundInstall held = std::move(bound).value();
  if (store_work_pending(held.store)) {
    (void)context.value()->close();
    return base::fail(MigrationError::Persistence);
  }
  const migration::Digest32 candidate = migration::current_journal(held.store).candidate;
  return migration::continue_install_to_commit(std::move(held.store), *context.value(), candidate);
}

OperationResult resume_with_authorization_pipe(const std::filesystem::path& payload) {
  migration::set_install_stage("resume_existing");
  auto expected = migration::expected_payload_manifest_digest();
  if (!expected.ok()) return base::fail(expected.error());
  if (auto loaded = migration::load_verified_install_payload(payload, expected.value());
      !loaded.ok()) {
    return base::fail(loaded.error());
  }
  if (auto verified = verify_committed_in_place(expected.value())) return *std::move(verified);
  migration::ContinuationBinding binding;
  {
    // The store and the evidence are let go before the service, which needs them, starts.
    auto proved = open_in_progress_store();
    if (!proved.ok()) return base::fail(proved.error());
    const migration::ProtectedInstallStore& store = proved.value().store;
    const migration::Journal& journal = migration::current_journal(store);
    if (journal.candidate != expected.value()) return base::fail(MigrationError::Binding);
    binding.installation = store.installation();
    binding.transaction = journal.transaction;
    binding.candidate = journal.candidate;
  }
  migration::set_install_stage("install_service");
  if (auto ran = retry_install_resume_check(); !ran.ok()) return base::fail(ran.error());
  migration::set_install_stage("service_result");
  return phase_of(check_after_resume_service(binding));
}

OperationResult resume_with_credentials(const std::filesystem::path& payload,
                                        std::optional<InstallAuthorization> credential) {
  // Every early return drops `credential`, which wipes it.
  auto expected = migration::expected_payload_manifest_digest();
  if (!expected.ok()) return base::fail(expected.error());
  if (auto loaded = migration::load_verified_install_payload(payload, expected.value());
      !loaded.ok()) {
    return base::fail(loaded.error());
  }
  if (auto verified = verify_committed_in_place(expected.value())) return *std::move(verified);
  auto proved = open_in_progress_store();
  if (!proved.ok()) return base::fail(proved.error());
  migration::BoundInstall held = std::move(proved).value();
  // The journal brought into line with the boot the machine is in now.
  auto settled = migration::reconcile_journal_with_boot(held.store, payload, held.reservation);
  if (!settled.ok()) return base::fail(settled.error());
  if (store_work_pending(held.store)) return base::fail(MigrationError::Persistence);
  const migration::Journal& journal = migration::current_journal(held.store);
  if (journal.candidate != expected.value()) return base::fail(MigrationError::Binding);
  switch (journal.phase) {
    case migration::JournalPhase::await_restart:
      return migration::JournalPhase::await_restart;
    case migration::JournalPhase::committed: {
      // The advance step opens the committed store itself.
      { const migration::BoundInstall released = std::move(held); }
      return phase_of(advance_install_step(std::nullopt, false));
    }
    default:
      return run_installer_continuation(std::move(held), payload, std::move(credential));
  }
}

OperationResult run_installer_continuation(migration::BoundInstall bound,
                                           const std::filesystem::path& payload,
                                           std::optional<InstallAuthorization> credential) {
  auto context = open_continuation_context(payload, std::move(credential));
  if (!context.ok()) return base::fail(context.error());
  auto trusted = migration::expected_payload_manifest_digest();
  if (!trusted.ok()) {
    (void)context.value()->close();
    return base::fail(trusted.error());
  }
  // The reservation stays held until the continuation is over; the store goes to the drive.
  return migration::continue_install_to_commit(std::move(bound.store), *context.value(),
                                               trusted.value());
}

OperationResult enroll_installation(const std::filesystem::path& payload,
                                    InstallAuthorization credential) {
  // Every early return drops `credential`, which wipes it.
  auto expected = migration::expected_payload_manifest_digest();
  if (!expected.ok()) return base::fail(expected.error());
  if (auto loaded = migration::load_verified_install_payload(payload, expected.value());
      !loaded.ok()) {
    return base::fail(loaded.error());
  }
  if (auto directory = migration::open_protected_store_directory(); !directory.ok()) {
    return base::fail(directory.error());
  }
  auto opened = migration::open_install_store();
  if (!opened.ok()) return base::fail(opened.error());
  migration::ProtectedInstallStore& store = opened.value();
  if (auto bound = verify_resume_binding(store); !bound.ok()) return base::fail(bound.error());
  if (store_work_pending(store)) return base::fail(MigrationError::Persistence);
  {
    // Only a fresh install of ours in one of the two phases that may take a credential.
    const migration::Journal& journal = migration::current_journal(store);
    if (journal.removal || journal.origin != migration::JournalOrigin::fresh ||
        (journal.phase != migration::JournalPhase::install_driver &&
         journal.phase != migration::JournalPhase::install_components)) {
      return base::fail(MigrationError::Binding);
    }
    if (journal.candidate != expected.value()) return base::fail(MigrationError::Binding);
  }
  auto evidence = migration::reserve_install_for_store(store);
  if (!evidence.ok()) return base::fail(evidence.error());
  if (auto settled = migration::reconcile_journal_with_boot(store, payload, evidence.value());
      !settled.ok()) {
    return base::fail(settled.error());
  }
  if (store_work_pending(store)) return base::fail(MigrationError::Persistence);
  const migration::Journal& journal = migration::current_journal(store);
  const migration::ContinuationBinding binding{store.installation(), journal.candidate,
                                               journal.transaction, journal.boot,
                                               journal.sequence};
  auto context = open_continuation_context(payload, std::move(credential));
  if (!context.ok()) return base::fail(context.error());
  auto enrolled = context.value()->enroll_credential(store, binding);
  auto closed = context.value()->close();
  if (!enrolled.ok()) return base::fail(enrolled.error());
  if (!closed.ok()) return base::fail(closed.error());
  return migration::current_journal(store).phase;
}

OperationResult verify_installed_in_place() {
  return phase_of(advance_install_step(std::nullopt, false));
}

int retire_earlier_command(const std::filesystem::path& payload, PublicInstallReport& report) {
  using Kind = migration::PublicRetirementOutcome::Kind;
  const migration::PublicRetirementOutcome outcome = plan_earlier_retirement(payload);
  const auto take_detail = [&report] {
    if (const std::string& detail = migration::current_failure_detail(); !detail.empty()) {
      report.detail = detail;
    }
    migration::set_current_failure_detail({});
  };
  const auto with_error = [&report, &outcome] {
    if (outcome.error) report.error = outcome.error->display();
  };
  switch (outcome.kind) {
    case Kind::done:
      switch (outcome.result) {
        case migration::RetirementResult::replaced:
          report.status = "earlier_installation_replaced";
          report.native_mutation_performed = true;
          take_detail();
          return 0;
        case migration::RetirementResult::restart_required:
          report.status = "restart_required";
          report.failure = "earlier_removal_completes_after_restart";
          report.native_mutation_performed = true;
          take_detail();
          return 3010;
        case migration::RetirementResult::nothing_to_replace:
          report.status = "nothing_to_replace";
          report.native_mutation_performed = false;
          return 0;
      }
      break;
    case Kind::present:
      report.status = "earlier_installation_present";
      report.failure = "earlier_quorvan_installation_present";
      take_detail();
      return 21;
    case Kind::running:
      report.status = "earlier_installation_running";
      report.failure = "earlier_quorvan_open";
      report.native_mutation_performed = std::nullopt;
      take_detail();
      return 23;
    case Kind::refused:
      report.failure = "earlier_replacement_refused";
      with_error();
      return 1;
    case Kind::refused_at_route_stop:
      report.failure = "earlier_replacement_refused_after_service_stop";
      report.native_mutation_performed = std::nullopt;
      with_error();
      return 1;
    case Kind::incomplete:
      report.status = "earlier_removal_incomplete";
      report.failure = "earlier_removal_incomplete";
      report.native_mutation_performed = true;
      with_error();
      if (outcome.error && outcome.error->is_native()) {
        report.native_error = NativeErrorField{outcome.error->text(), outcome.error->code()};
      }
      take_detail();
      return 24;
    case Kind::route_stopping:
      report.status = "earlier_route_service_stopping";
      report.failure = "route_stop_pending";
      report.native_mutation_performed = std::nullopt;
      take_detail();
      return 25;
  }
  return 1;
}

}  // namespace quorvan::quorvan_enrollment
