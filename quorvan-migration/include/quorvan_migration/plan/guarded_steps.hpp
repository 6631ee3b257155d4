#pragma once

// The service and driver operations of an install, resume or verification, each run as a
// guarded step against an install context: an optional store gate (busy, phase, binding
// recheck, service set), the member guard around the driver package guard, and one operation at
// the centre. A failure anywhere is returned as it is and releases everything the guards hold.
// The driver package step and the driver outcome record are the store's own marker steps; the
// payload deployment step belongs to the deployment code, and the caller hands it in.

#include <chrono>
#include <cstdint>
#include <functional>

#include "base/result.hpp"
#include "quorvan_migration/plan/install_context.hpp"

namespace quorvan::migration {

using StepOperation = std::function<base::Result<void, MigrationError>()>;

// The package guard of the context: the step gets the open driver service.
base::Result<void, MigrationError> with_verified_driver_package(
    const InstallContext& context,
    const std::function<base::Result<void, MigrationError>(const platform::ServiceHandle&)>& step);

// ---- service state checks ----

// Polls until the route service and the Protection Recovery service are stopped or absent:
// true then, false once `deadline_after` has passed. Probe and registration errors end it.
base::Result<bool, MigrationError> await_runtime_services_stopped(
    const InstallContext& context, std::chrono::milliseconds deadline_after,
    std::chrono::milliseconds poll_interval);
// After the driver pass: the store still on the context in install_driver, then the route and
// recovery services left to stop, woken by their stop (a service still running after `wait`
// does not end it; only a failed service query does), then the store and the Boundary members
// proved again.
inline constexpr std::chrono::seconds kRuntimeServicesQuietWait{60};
base::Result<void, MigrationError> await_runtime_services_quiet(
    const InstallContext& context, std::chrono::milliseconds wait = kRuntimeServicesQuietWait);
// The Install Resume service registered exactly, the updater (if registered) and the product's
// service inventory.
base::Result<void, MigrationError> verify_install_service_set(const InstallContext& context);
// The driver step: the binding re-checked in the journal's phase, the runtime services awaited
// as above for up to `wait` (still running then: PendingOperation), the binding re-checked, the
// guarded driver package step run and the binding re-checked once more. Whether the driver
// change needs a restart is the package step's answer.
inline constexpr std::chrono::milliseconds kProductServiceWait{60'000};
base::Result<bool, MigrationError> observe_driver_installation(
    const InstallContext& context, std::chrono::milliseconds wait = kProductServiceWait);
// The service set, then each runtime service stopped if registered (PendingOperation while one
// runs), then the store's driver package step under its markers; its restart flag is the result.
base::Result<bool, MigrationError> require_runtime_services_stopped(const InstallContext& context);
// Running: the loaded image is verified. Stopped with no process: the service set, no product
// driver loaded (UnsupportedOrigin), the start, the binding recheck in `phase`, the loaded image.
base::Result<void, MigrationError> start_driver_service(const InstallContext& context,
                                                        JournalPhase phase,
                                                        const platform::ServiceHandle& driver);
// With the driver stopped the runtime services are hardened or created, else only verified;
// both must be stopped; then the binding recheck in `phase`.
base::Result<void, MigrationError> prepare_runtime_services(const InstallContext& context,
                                                            JournalPhase phase,
                                                            const platform::ServiceHandle& driver);
// Both runtime registrations verified, then the payload deployment step.
base::Result<void, MigrationError> verify_runtime_service_pair(const InstallContext& context,
                                                               const StepOperation& deployment);

struct DriverObservation {
  std::uint32_t driver_state = 0;
  std::uint32_t driver_process_id = 0;
  bool service_set_verified = false;
  bool native_modules_clean = false;
  bool no_product_pending_rename = false;
};
// The driver's state, the service set, the loaded modules and whether a pending file rename
// operation names the product; a failed read of the pending renames is the observation's error.
base::Result<DriverObservation, MigrationError> observe_driver_state(
    const InstallContext& context, const platform::ServiceHandle& driver);

// ---- the driver package's files and the loaded image ----

base::Result<void, MigrationError> verify_installed_driver_files(const InstallContext& context);
base::Result<void, MigrationError> verify_driver_service_image(const InstallContext& context);

// ---- the precommit stage ----

// That none of the product's earlier or candidate namespace keys (provider, sublayer, callout)
// exists in the filtering engine (`public_roots_absent`).
base::Result<void, MigrationError> verify_public_absence();
// The second precommit stage, run to completion by the precommit exchange (above this library)
// with the first stage's result, which the callable holds, and the store.
using PrecommitStageTwo = std::function<base::Result<void, MigrationError>(ProtectedInstallStore&)>;
// The service set, the filtering-engine absence and the driver image around the second stage,
// checked again in reverse order after it, then the store gate. No first-stage result (an empty
// callable) is Evidence.
base::Result<void, MigrationError> run_verified_precommit_stage(const InstallContext& context,
                                                                const PrecommitStageTwo& stage_two);

// ---- guarded steps ----

// The driver package step inside the member guard: the installation's restart flag.
base::Result<bool, MigrationError> install_driver_package_guarded(const InstallContext& context);
base::Result<DriverObservation, MigrationError> observe_installed_driver(
    const InstallContext& context);
base::Result<void, MigrationError> prepare_installed_runtime_services(
    const InstallContext& context);
base::Result<void, MigrationError> start_installed_driver_service(const InstallContext& context);
base::Result<void, MigrationError> verify_installed_pair(const InstallContext& context,
                                                         const StepOperation& deployment);
// The driver step's outcome confirmed final under its markers (PendingOperation otherwise).
base::Result<void, MigrationError> record_installed_driver_outcome(const InstallContext& context);
base::Result<void, MigrationError> run_precommit_stage_guarded(const InstallContext& context,
                                                               const PrecommitStageTwo& stage_two);

}  // namespace quorvan::migration
