#pragma once

// The Install Resume service "QuorvanInstallResume": the recovery program run by the service
// manager with "--install-resume-service", started at boot, by the installing program
// ("--from-setup") or for the signed-in client's credential ("--credentials"). It accepts no
// control, runs once and stops; its stop code tells the starter how the run ended.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "quorvan_migration/migration_error.hpp"

namespace quorvan::quorvan_enrollment {

enum class InstallResumeMode : std::uint8_t { plain = 0, from_setup = 1, credentials = 2 };

// The service name alone, or followed by "--from-setup" or "--credentials", exactly.
std::optional<InstallResumeMode> install_resume_mode(std::span<const std::string> start_arguments);

// What a resume run and "--continue-install" prove first: this process is elevated, still
// running, and the installation's own recovery program in the Boundary folder (Untrusted
// otherwise; PendingOperation when it has ended meanwhile).
base::Result<void, migration::MigrationError> check_resume_preconditions();

// The run of one start: the journal phase it leaves, or 255 with nothing to do. Past its
// preconditions it needs the install advance and the continuation steps, which are not built:
// it fails with ContractAbsent kInstallResumeRunAbsent and changes nothing.
inline constexpr std::string_view kInstallResumeRunAbsent =
    "install resume run not available in this build";
base::Result<std::uint8_t, migration::MigrationError> run_install_resume(InstallResumeMode mode);

// The console continuation: the same preconditions, then (not built) the Install Resume service
// started and awaited: ContractAbsent kInstallContinuationAbsent.
inline constexpr std::string_view kInstallContinuationAbsent =
    "install continuation not available in this build";
base::Result<std::uint8_t, migration::MigrationError> continue_install();

// Serves the service until it has stopped; Native "StartServiceCtrlDispatcherW.install_resume"
// when the program was not started by the service manager.
base::Result<void, migration::MigrationError> run_install_resume_dispatcher();

}  // namespace quorvan::quorvan_enrollment
