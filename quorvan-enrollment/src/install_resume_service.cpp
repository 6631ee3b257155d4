/*
 * Hosts the install resume run as a Windows service. The dispatcher hands control to
 * install_resume_service_main, which registers a handler, reports running, starts the run in the
 * mode read from the start arguments, and reports stopped with a code built from the outcome and
 * the recorded failure. Both run_install_resume and continue_install go through
 * check_resume_preconditions before anything else.
 */
#include "quorvan_enrollment/install_resume_service.hpp"

#include <utility>

#include "platform/machine_root.hpp"
#include "platform/service_control.hpp"
#include "platform/utf16.hpp"
#include "platform/win32_error.hpp"
#include "quorvan_enrollment/recovery_member.hpp"
#include "quorvan_migration/install_resume_codes.hpp"
#include "quorvan_migration/process_checks.hpp"
#include "quorvan_migration/service_install.hpp"

namespace quorvan::quorvan_enrollment {
namespace {

namespace service = platform::service;

constexpr std::size_t kMostArgumentUnits = 32767;

void report_stopped(const platform::ServiceStatusHandle& handle,
                    const migration::ResumeStopCode& code) {
  platform::ServiceStatus stopped;
  stopped.current_state = service::kStopped;
  // The service manager reads the specific code only when the Win32 code is the service-specific
  // error, so the two are set together.
  stopped.win32_exit_code = code.win32_exit;
  stopped.service_specific_exit_code = code.specific_exit;
  // The run is over either way; a report the manager does not take changes nothing.
  (void)platform::set_service_status(handle, stopped);
}

void install_resume_service_main(const std::vector<std::string>& arguments) {
  // The handler answers each control it receives as not implemented, so no control ends the run
  // early. Without a handle no status can be reported, hence the silent return below.
  auto handle = platform::register_service_ctrl_handler_ex(
      migration::kInstallResumeServiceName,
      [](std::uint32_t, std::uint32_t, std::span<const std::uint8_t>) {
        return platform::win32::kCallNotImplemented;
      });
  if (!handle.ok()) return;
  const auto mode = install_resume_mode(arguments);
  platform::ServiceStatus running;
  running.current_state = service::kRunning;
  if (!platform::set_service_status(handle.value(), running).ok()) return;
  // Cleared before the run so that a failure recorded earlier is not reported as this run's.
  migration::current_failure_code() = {};
  // Tested after the running report, so a bad start shows as a service that ran and then stopped
  // with the refused-arguments code.
  if (!mode) {
    report_stopped(handle.value(),
                   {platform::win32::kServiceSpecificError, migration::kResumeArgumentsRefused});
    return;
  }
  const auto outcome = run_install_resume(*mode);
  const migration::CurrentFailure failure = std::exchange(migration::current_failure_code(), {});
  // The resume run, whose authorization step would set the authorization-refused flag when the
  // setup user's client refuses, is not built, so the flag is never set.
  report_stopped(handle.value(), migration::install_resume_stop_code(outcome, false, failure));
}

}  // namespace

// The first argument must be the service name itself and at most one switch may follow: the name
// alone gives plain, the name with --credentials gives credentials. The comparison is exact, and a
// surplus or unknown argument gives none.
std::optional<InstallResumeMode> install_resume_mode(std::span<const std::string> start_arguments) {
  if (start_arguments.empty() || start_arguments.size() > 2) return std::nullopt;
  for (const auto& argument : start_arguments) {
    // Length is counted in UTF-16 units, not bytes, and text that does not convert is refused.
    const auto units = platform::utf16_from_utf8(argument);
    if (!units || units->size() > kMostArgumentUnits) return std::nullopt;
  }
  if (start_arguments[0] != migration::kInstallResumeServiceName) return std::nullopt;
  if (start_arguments.size() == 1) return InstallResumeMode::plain;
  if (start_arguments[1] == "--from-setup") return InstallResumeMode::from_setup;
  if (start_arguments[1] == "--credentials") return InstallResumeMode::credentials;
  return std::nullopt;
}

// Opens this process once and puts both tests to that same object: it must be elevated, and its
// image must be the recovery program in the boundary folder.
base::Result<void, migration::MigrationError> check_resume_preconditions() {
  auto own = migration::open_checked_process(platform::current_process_id());
  if (!own.ok()) return base::fail(own.error());
  if (auto elevated = migration::require_elevated_live_process(own.value()); !elevated.ok()) {
    return base::fail(elevated.error());
  }
  auto boundary = migration::gen2_boundary_dir();
  if (!boundary.ok()) return base::fail(boundary.error());
  return migration::verify_process_image_path(own.value(),
                                              boundary.value() / std::string(kRecoveryProgramFile));
}

base::Result<std::uint8_t, migration::MigrationError> run_install_resume(InstallResumeMode) {
  if (auto ready = check_resume_preconditions(); !ready.ok()) return base::fail(ready.error());
  return base::fail(
      migration::MigrationError::contract_absent(std::string(kInstallResumeRunAbsent)));
}

base::Result<std::uint8_t, migration::MigrationError> continue_install() {
  if (auto ready = check_resume_preconditions(); !ready.ok()) return base::fail(ready.error());
  return base::fail(
      migration::MigrationError::contract_absent(std::string(kInstallContinuationAbsent)));
}

base::Result<void, migration::MigrationError> run_install_resume_dispatcher() {
  platform::ServiceTableEntry table[] = {
      {std::string(migration::kInstallResumeServiceName), install_resume_service_main}};
  // This fails, for example, when the program was not started by the service manager; the Windows
  // code is passed on under the call's name.
  auto dispatched = platform::start_service_ctrl_dispatcher(table);
  if (!dispatched.ok()) {
    return base::fail(migration::MigrationError::native(
        "StartServiceCtrlDispatcherW.install_resume", dispatched.error().code));
  }
  return {};
}

}  // namespace quorvan::quorvan_enrollment
