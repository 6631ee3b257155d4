#include "quorvan_enrollment/installer/public_cli.hpp"

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>

#include "base/hex.hpp"
#include "platform/security/caller_identity.hpp"
#include "platform/ipc/named_mutex.hpp"
#include "quorvan_enrollment/enrollment/credential_input.hpp"
#include "quorvan_enrollment/installer/install_plan.hpp"
#include "quorvan_enrollment/installer/public_operations.hpp"
#include "quorvan_enrollment/client/start_menu_shortcut.hpp"
#include "quorvan_migration/operations/driver_diagnostics.hpp"
#include "quorvan_migration/plan/install_context.hpp"
#include "quorvan_migration/plan/install_stage.hpp"
#include "quorvan_migration/records/release_data.hpp"
#include "quorvan_migration/removal/removal_journal.hpp"

namespace quorvan::quorvan_enrollment {

namespace {

struct CommandRow {
  std::string_view option;
  std::size_t count;
  std::string_view fixed_third;  // empty: any third argument
  std::string_view operation;
  bool gated;
};

// Options match byte for byte with their exact length; the count is that after the program path.
constexpr std::array<CommandRow, 9> kCommands = {{
    {"--status", 1, {}, "status", true},
    {"--verify-installed", 1, {}, "verify_installed", true},
    {"--capabilities", 1, {}, "capabilities", false},
    {"--check-public-package", 2, {}, "check_public_package", false},
    {"--install", 3, {}, "install", true},
    {"--resume-install", 3, {}, "resume_install", true},
    {"--preflight", 3, {}, "preflight", false},
    {"--retire-earlier", 3, "--package-only", "retire_earlier", false},
    {"--enroll-installation", 3, "--authorization-stdin", "enroll_installation", true},
}};

const CommandRow* recognise(std::span<const std::string> arguments) {
  if (arguments.empty()) return nullptr;
  for (const CommandRow& row : kCommands) {
    if (arguments[0] != row.option || arguments.size() != row.count) continue;
    if (!row.fixed_third.empty() && arguments[2] != row.fixed_third) return nullptr;
    return &row;
  }
  return nullptr;
}

// Held by the one installer engine that installs, resumes or enrolls on this machine, for the
// whole operation: a second one started meanwhile would run the same plan over the same store and
// be refused halfway with nothing that says why.
constexpr std::string_view kInstallRunMutex = "Global\\Quorvan.Gen2.PublicInstall";
constexpr std::string_view kInstallRunMutexSecurity = "D:P(A;;GA;;;SY)(A;;GA;;;BA)";

// The machine's install run, taken without waiting; none when the mutex cannot be made (the
// store's own checks still refuse a second run). PendingOperation "earlier_quorvan_busy", as
// the preflight reports an install in progress, while another engine holds it.
base::Result<std::optional<platform::NamedMutex>, MigrationError> take_install_run() {
  auto security = platform::object_security_from_sddl(kInstallRunMutexSecurity, 1);
  if (!security.ok()) return std::optional<platform::NamedMutex>{};
  auto mutex = platform::NamedMutex::create(kInstallRunMutex, security.value());
  if (!mutex.ok()) return std::optional<platform::NamedMutex>{};
  // An abandoned mutex is held all the same: its holder was stopped, and the store tells what
  // of its run remains.
  auto waited = mutex.value().wait(std::chrono::milliseconds(0));
  if (waited.ok() && waited.value() == platform::NamedMutex::Wait::timed_out) {
    migration::set_install_stage("preflight");
    migration::set_current_failure_detail("earlier_quorvan_busy");
    return base::fail(MigrationError::plain(MigrationError::Variant::PendingOperation));
  }
  if (!waited.ok()) return std::optional<platform::NamedMutex>{};
  return std::optional<platform::NamedMutex>{std::move(mutex).value()};
}

OperationResult with_mode(std::span<const std::string> arguments, bool resume) {
  const std::filesystem::path payload(arguments[1]);
  const std::string& mode = arguments[2];
  if (mode == "--authorization-pipe") {
    return resume ? resume_with_authorization_pipe(payload)
                  : install_with_authorization_pipe(payload);
  }
  std::optional<InstallAuthorization> credential;
  if (mode == "--authorization-stdin") {
    auto read = read_credential_record_from_stdin();
    if (!read.ok()) return base::fail(read.error());
    credential.emplace(std::move(read.value()));
  } else if (mode != "--existing-credentials") {
    return base::fail(MigrationError::contract_absent(
        resume ? "resume_requires_authorization_pipe_or_existing_bound_credentials"
               : "install_requires_authorization_pipe_or_existing_bound_credentials"));
  }
  return resume ? resume_with_credentials(payload, std::move(credential))
                : install_with_credentials(payload, std::move(credential));
}

}  // namespace

OperationResult run_authorized_operation(std::string_view first,
                                         std::span<const std::string> arguments) {
  std::optional<platform::NamedMutex> run;
  if (first == "--install" || first == "--resume-install" || first == "--enroll-installation") {
    auto taken = take_install_run();
    if (!taken.ok()) return base::fail(taken.error());
    run = std::move(taken).value();
  }
  const struct Release {
    std::optional<platform::NamedMutex>& run;
    ~Release() {
      if (run) (void)run->release();
    }
  } release{run};
  if (first == "--install") return with_mode(arguments, false);
  if (first == "--resume-install") return with_mode(arguments, true);
  if (first == "--verify-installed") return verify_installed_in_place();
  if (first == "--enroll-installation") {
    auto credential = read_credential_record_from_stdin();
    if (!credential.ok()) return base::fail(credential.error());
    return enroll_installation(std::filesystem::path(arguments[1]), std::move(credential.value()));
  }
  return base::fail(MigrationError::contract_absent("public_status_observation_unavailable"));
}

PublicCommandOutcome dispatch_public_command(std::span<const std::string> arguments) {
  // Nothing an earlier run on this thread left may reach this run's report.
  (void)migration::take_install_stage();
  migration::set_current_failure_detail({});
  PublicCommandOutcome outcome;
  PublicInstallReport& report = outcome.report;
  const CommandRow* row = recognise(arguments);
  if (row == nullptr) {
    report.status = "invalid";
    outcome.exit_code = 1;
    return outcome;
  }
  report.operation = std::string(row->operation);
  const std::string_view option = row->option;
  if (option == "--capabilities") {
    report.driver_contract = driver_contract_record();
    outcome.exit_code = 20;
    return outcome;
  }
  if (option == "--preflight") {
    outcome.exit_code =
        preflight_command(std::filesystem::path(arguments[1]), arguments[2], report);
    return outcome;
  }
  if (option == "--retire-earlier") {
    outcome.exit_code = retire_earlier_command(std::filesystem::path(arguments[1]), report);
    return outcome;
  }
  if (option == "--check-public-package") {
    // A refusal's reason is not reported: the operator runs the preflight to see it.
    if (!load_install_payload(std::filesystem::path(arguments[1])).ok()) {
      report.status = "invalid";
      outcome.exit_code = 1;
      return outcome;
    }
    report.status = "validated";
    std::vector<std::string> sources;
    for (const auto& digest : migration::release_data().earlier_builds) {
      sources.push_back(base::hex_encode(digest));
    }
    report.upgrade_from = std::move(sources);
    outcome.exit_code = 0;
    return outcome;
  }
  // Only a build that carries its signed package's digest acts on the installed product;
  // any other stops here, before anything is read or changed.
  if (!migration::expected_payload_manifest_digest().ok()) {
    outcome.exit_code = 20;
    return outcome;
  }
  if (option != "--status") report.native_mutation_performed = std::nullopt;
  const OperationResult result = run_authorized_operation(option, arguments);
  if (option == "--enroll-installation" && result.ok()) {
    report.status = "credentials_imported";
    report.native_mutation_performed = true;
    outcome.exit_code = 0;
    return outcome;
  }
  outcome.exit_code = report_operation_outcome(report, result, migration::read_driver_diagnostic);
  if (option == "--verify-installed" && result.ok() && outcome.exit_code == 0) {
    report.start_menu_entry = verify_start_menu_shortcut();
  }
  return outcome;
}

int run_public_install(std::span<const std::string> arguments, std::string_view built_digest,
                       std::ostream& out) {
  migration::register_built_payload_manifest_digest(built_digest);
  const PublicCommandOutcome outcome = dispatch_public_command(arguments);
  out << write_public_install_report(outcome.report);
  out.flush();
  return outcome.exit_code;
}

}  // namespace quorvan::quorvan_enrollment
