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
#include "platform/files/protected_files.hpp"
#include "quorvan_migration/recovery/install_continuation.hpp"
#include "quorvan_migration/store/install_store.hpp"
#include "quorvan_migration/migration_error.hpp"

namespace quorvan::quorvan_enrollment {

enum class InstallResumeMode : std::uint8_t { plain = 0, from_setup = 1, credentials = 2 };

// The service name alone, or followed by "--from-setup" or "--credentials", exactly.
std::optional<InstallResumeMode> install_resume_mode(std::span<const std::string> start_arguments);

// What a resume run and "--continue-install" prove first: this process is elevated, still
// running, and the installation's own recovery program in the Boundary folder (Untrusted
// otherwise; PendingOperation when it has ended meanwhile).
base::Result<void, migration::MigrationError> check_resume_preconditions();

// The run of one start: the journal phase it leaves (committed 8, await_restart 2, another), or
// 255 with nothing to do. A committed store has the advance step; an install in progress is
// brought into line with the boot and carried on by the native continuation. Everything is
// proved first: the recovery program, the store, the resume binding and the registration.
base::Result<std::uint8_t, migration::MigrationError> run_install_resume(InstallResumeMode mode);

// The console continuation: the same preconditions; a committed store has the advance step, an
// install in progress has the Install Resume service started with "--from-setup" and awaited
// (once more after a retryable stop), then a check of where the installation stands.
base::Result<std::uint8_t, migration::MigrationError> continue_install();

// The store folder passes its checks and holds both "installation.anchor" and "storage.ready".
base::Result<bool, migration::MigrationError> store_markers_present(
    const platform::ProtectedDirectory& store_directory);
// "public-resume.binding" of an install in progress, against the array rebuilt from its store.
base::Result<void, migration::MigrationError> verify_resume_binding(
    migration::ProtectedInstallStore& store);
// The Install Resume service started with "--from-setup" and awaited for up to 600 s: success
// when it stops with 0, 0 and no process; a service-specific stop is Native
// "QuorvanInstallResume.service_exit" with its code (its word the thread's failure detail).
base::Result<void, migration::MigrationError> run_install_resume_service();
// The service run, once more after two seconds when it stopped with one of the two retryable
// codes of the precommit start (0x24050020, 0x24050015); the last run's result.
base::Result<void, migration::MigrationError> retry_install_resume_check();
// Where the installation stands after the service: a committed store of the expected identity
// re-verified in place (8, Binding for another identity); an install of that identity awaiting
// the restart in an unchanged boot origin (2); anything else PendingOperation.
base::Result<std::uint8_t, migration::MigrationError> check_after_resume_service(
    const migration::ContinuationBinding& expected);

// Serves the service until it has stopped; Native "StartServiceCtrlDispatcherW.install_resume"
// when the program was not started by the service manager.
base::Result<void, migration::MigrationError> run_install_resume_dispatcher();

}  // namespace quorvan::quorvan_enrollment
