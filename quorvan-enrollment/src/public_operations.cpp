#include "quorvan_enrollment/public_operations.hpp"

#include <string>

#include "quorvan_enrollment/earlier_retirement.hpp"
#include "quorvan_enrollment/install_advance.hpp"
#include "quorvan_enrollment/install_plan.hpp"
#include "quorvan_enrollment/install_resume_service.hpp"
#include "quorvan_migration/install_context.hpp"
#include "quorvan_migration/boot_witness.hpp"
#include "quorvan_migration/existing_installation.hpp"
#include "quorvan_migration/install_stage.hpp"
#include "quorvan_migration/removal_context.hpp"
#include "quorvan_migration/removal_journal.hpp"

namespace quorvan::quorvan_enrollment {

namespace {

// The operations whose steps are not built yet refuse with their reason; none reports success.
MigrationError absent(std::string_view what) {
  return MigrationError::contract_absent(std::string(what) + " not available in this build");
}

// A step's outcome byte as the journal phase it names.
OperationResult phase_of(const base::Result<std::uint8_t, MigrationError>& outcome) {
  if (!outcome.ok()) return base::fail(outcome.error());
  return static_cast<migration::JournalPhase>(outcome.value());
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
    const auto& slots = held.store.slots();
    if (slots.poisoned || slots.ledger.poisoned || slots.ledger.pending) {
      return base::fail(MigrationError::Persistence);
    }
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

OperationResult install_with_credentials(const std::filesystem::path&,
                                         std::optional<InstallAuthorization>) {
  return base::fail(absent("install with credentials"));
}

OperationResult resume_with_authorization_pipe(const std::filesystem::path&) {
  return base::fail(absent("resume with the authorization pipe"));
}

OperationResult resume_with_credentials(const std::filesystem::path&,
                                        std::optional<InstallAuthorization>) {
  return base::fail(absent("resume with credentials"));
}

OperationResult enroll_installation(const std::filesystem::path&, InstallAuthorization) {
  return base::fail(absent("installation enrollment"));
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
