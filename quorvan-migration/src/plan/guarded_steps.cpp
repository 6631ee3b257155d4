// The guarded service and driver steps. Each row is the same composition: the store gate, the
// member guard, where the row says so the service set, the package guard, and the operation.

#include "quorvan_migration/plan/guarded_steps.hpp"

#include <optional>
#include <string>

#include "quorvan_migration/operations/driver_install.hpp"
#include "quorvan_migration/plan/public_earlier.hpp"
#include "quorvan_migration/operations/service_install.hpp"
#include "quorvan_migration/store/store_markers.hpp"
#include "quorvan_migration/wfp_namespaces.hpp"

namespace quorvan::migration {
namespace {

namespace svc = platform::service;
using platform::ServiceApi;
using Variant = MigrationError::Variant;
using Clock = std::chrono::steady_clock;
using PackageStep =
    std::function<base::Result<void, MigrationError>(const platform::ServiceHandle&)>;

// Used when the system did answer but is not in the state the step needs, as distinct from a query
// that failed.
MigrationError pending() {
  return MigrationError::plain(Variant::PendingOperation);
}

struct RuntimeKind {
  std::uint32_t kind;
  std::string_view name;
};
// Table order is working order: loops over it handle the route service before the recovery
// service.
constexpr RuntimeKind kRuntimeKinds[] = {{kRouteServiceKind, kRouteServiceName},
                                         {kRecoveryServiceKind, kRecoveryServiceName}};

// The registration verified and the current state read; a failed query is Evidence.
base::Result<platform::ServiceStatusProcess, MigrationError> verified_status(
    const InstallContext& context, std::uint32_t kind, std::optional<ServiceHandle>* keep) {
  auto service = open_runtime_service_for_kind(context.service_manager, kind);
  if (!service.ok()) return base::fail(service.error());
  auto status = ServiceApi::query_status(service.value());
  if (!status.ok()) return base::fail(MigrationError::Evidence);
  // The handle is moved out only after the status query has used it, and only on success. With a
  // null keep it lasts no longer than this call.
  if (keep != nullptr) keep->emplace(std::move(service.value()));
  return status.value();
}

// Each runtime service, when registered, verified and stopped (else PendingOperation).
base::Result<void, MigrationError> require_registered_stopped(const InstallContext& context) {
  for (const auto& k : kRuntimeKinds) {
    auto exists = probe_service_exists(context.service_manager, k.name);
    if (!exists.ok()) return base::fail(exists.error());
    // An unregistered service cannot be running, so a machine with neither service registered
    // passes the whole check.
    if (!exists.value()) continue;
    auto status = verified_status(context, k.kind, nullptr);
    if (!status.ok()) return base::fail(status.error());
    if (status->status.current_state != svc::kStopped) return base::fail(pending());
  }
  return {};
}

// The store gate's busy element: read from the store as it is, without reloading it.
base::Result<JournalPhase, MigrationError> gate_phase(const InstallContext& context) {
  // Tested before the journal is looked at, so no phase is ever returned from a busy or sealed
  // store.
  if (store_busy_or_sealed(*context.store)) return base::fail(MigrationError::Persistence);
  return current_journal(*context.store).phase;
}

// Admits a step only in the phases it names. A phase outside the set is a Binding error; one
// inside is returned after the store binding has been checked against it, so the caller can carry
// it into later rechecks.
base::Result<JournalPhase, MigrationError> gate_phase_in(const InstallContext& context,
                                                         std::initializer_list<JournalPhase> set) {
  auto phase = gate_phase(context);
  if (!phase.ok()) return phase;
  for (auto allowed : set) {
    if (phase.value() == allowed) {
      if (auto rechecked = recheck_store_binding(context, allowed); !rechecked.ok()) {
        return base::fail(rechecked.error());
      }
      return phase;
    }
  }
  return base::fail(MigrationError::Binding);
}

// Member guard, then (when asked) the service set, then the package guard around `step`.
base::Result<void, MigrationError> guarded(const InstallContext& context, bool service_set,
                                           const PackageStep& step) {
  // The step runs innermost and gets the driver's service handle from the package guard. A failed
  // service set returns before the package guard is entered, so the step never starts.
  return with_verified_install_members(context, [&]() -> base::Result<void, MigrationError> {
    if (service_set) {
      if (auto set = verify_install_service_set(context); !set.ok()) return set;
    }
    return with_verified_driver_package(context, step);
  });
}

// Whether a pending file rename operation names the product (ASCII letters compared without
// case; the search ends at the first hit).
}  // namespace

base::Result<void, MigrationError> with_verified_driver_package(const InstallContext& context,
                                                                const PackageStep& step) {
  // Manager handle and release come from one context, so a step cannot be checked against another
  // release than the one being installed.
  return with_verified_driver_package(context.service_manager, context.payload.release, step);
}

// ---- service state checks ----

base::Result<bool, MigrationError> await_runtime_services_stopped(
    const InstallContext& context, std::chrono::milliseconds deadline_after,
    std::chrono::milliseconds poll_interval) {
  // Fixed once at entry, so time spent in probes counts against the wait, and a steady clock keeps
  // changes of the system time out of it.
  const auto deadline = Clock::now() + deadline_after;
  for (;;) {
    // Holds the handle of whichever service keeps the loop waiting. It is declared inside the
    // loop, so each round probes and verifies the registrations anew.
    std::optional<ServiceHandle> running;
    bool route_stopped = true;
    auto route = probe_service_exists(context.service_manager, kRouteServiceName);
    if (!route.ok()) return base::fail(route.error());
    if (route.value()) {
      auto status = verified_status(context, kRouteServiceKind, &running);
      if (!status.ok()) return base::fail(status.error());
      route_stopped = status->status.current_state == svc::kStopped;
    }
    // The recovery service is looked at only once the route service is stopped or unregistered.
    // The route handle is let go first, so that a handle held afterwards belongs to the recovery
    // service.
    if (route_stopped) {
      running.reset();
      auto recovery = probe_service_exists(context.service_manager, kRecoveryServiceName);
      if (!recovery.ok()) return base::fail(recovery.error());
      if (!recovery.value()) return true;
      auto status = verified_status(context, kRecoveryServiceKind, &running);
      if (!status.ok()) return base::fail(status.error());
      if (status->status.current_state == svc::kStopped) return true;
    }
    // Reaching this point means one service was verified but not stopped, and verified_status has
    // stored its handle. That is why running can be dereferenced below without a test.
    const auto now = Clock::now();
    // The deadline is tested after the probes, so even a wait of zero gets one full look. Running
    // out of time is false, not an error. With a wait of 700 ms and an interval of 500 ms, the
    // first pause lasts at most 500 ms and the next at most the 200 ms or so that remain.
    if (now >= deadline) return false;
    // The pause ends early when the running service reports stopped.
    (void)ServiceApi::wait_status(
        *running, svc::kStopped,
        std::min(poll_interval,
                 std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)));
  }
}

base::Result<void, MigrationError> await_runtime_services_quiet(const InstallContext& context,
                                                                std::chrono::milliseconds wait) {
  // Valid only in the install_driver phase: each binding check is made against this fixed value,
  // so a journal in another phase does not pass.
  const auto phase = JournalPhase::install_driver;
  if (auto ok = recheck_store_binding(context, phase); !ok.ok()) return ok;
  // Each pause between the services' probes ends as soon as the running one reports stopped.
  constexpr std::chrono::milliseconds kProbeInterval{500};
  auto stopped = await_runtime_services_stopped(context, wait, kProbeInterval);
  if (!stopped.ok()) return base::fail(stopped.error());
  // Only a failed query ends this: a service still running when the wait runs out is let be,
  // since the binding and the placed files are checked again below either way.
  if (auto ok = recheck_store_binding(context, phase); !ok.ok()) return ok;
  // The binding is checked on both sides of the member verification, so a store that changed while
  // the files were being examined is noticed.
  if (auto ok = verify_install_members(context); !ok.ok()) return ok;
  return recheck_store_binding(context, phase);
}

base::Result<bool, MigrationError> observe_driver_installation(const InstallContext& context,
                                                               std::chrono::milliseconds wait) {
  // The phase is read once and each later recheck uses that same value, so a journal that moves on
  // during the wait or the driver step ends the call with an error.
  auto phase = gate_phase(context);
  if (!phase.ok()) return base::fail(phase.error());
  if (auto ok = recheck_store_binding(context, phase.value()); !ok.ok())
    return base::fail(ok.error());
  // Each pause between the probes ends as soon as the running service reports stopped.
  constexpr std::chrono::milliseconds kProbeInterval{500};
  auto stopped = await_runtime_services_stopped(context, wait, kProbeInterval);
  if (!stopped.ok()) return base::fail(stopped.error());
  // A timeout is an error at this point, unlike in await_runtime_services_quiet, because the
  // driver package step must not begin while a runtime service is running.
  if (!stopped.value()) return base::fail(pending());
  if (auto ok = recheck_store_binding(context, phase.value()); !ok.ok())
    return base::fail(ok.error());
  // The store's driver package step under its markers: done once, finished where a run before
  // left it, and its restart flag kept in the outcome marker.
  auto restart = install_driver_package_guarded(context);
  if (!restart.ok()) return base::fail(restart.error());
  if (auto ok = recheck_store_binding(context, phase.value()); !ok.ok())
    return base::fail(ok.error());
  return restart.value();
}

base::Result<void, MigrationError> verify_install_service_set(const InstallContext& context) {
  // The resume service is verified without a presence probe, while the updater is verified only if
  // it is registered. The enumeration of product services comes last and its result is the answer.
  auto resume = verify_install_resume_service(context.service_manager, svc::kAutoStart, true);
  if (!resume.ok()) return base::fail(resume.error());
  auto updater = probe_service_exists(context.service_manager, kUpdaterServiceName);
  if (!updater.ok()) return base::fail(updater.error());
  if (updater.value()) {
    if (auto verified = verify_updater_service(); !verified.ok()) return verified;
  }
  return enumerate_product_services(context.service_manager);
}

base::Result<bool, MigrationError> require_runtime_services_stopped(
    const InstallContext& context) {
  // Does more than check: once the service set is verified and the runtime services are stopped,
  // it runs the driver step. The bool it returns is that step's restart flag and says nothing
  // about whether services were stopped.
  if (auto set = verify_install_service_set(context); !set.ok()) return base::fail(set.error());
  if (auto stopped = require_registered_stopped(context); !stopped.ok()) {
    return base::fail(stopped.error());
  }
  return run_public_driver_step(*context.store, context);
}

base::Result<void, MigrationError> start_driver_service(const InstallContext& context,
                                                        JournalPhase phase,
                                                        const platform::ServiceHandle& driver) {
  // Can be repeated: a driver that is already running is not started again, only its image is
  // verified. The service set and module checks belong to the path that really starts it.
  auto status = ServiceApi::query_status(driver);
  if (!status.ok()) {
    return base::fail(
        MigrationError::native("QueryServiceStatusEx.public_driver", status.error().code));
  }
  const auto state = status->status.current_state;
  if (state == svc::kRunning) return verify_driver_service_image(context);
  // Start pending and stop pending land here, and so does a stopped state that still reports a
  // process id. The caller gets PendingOperation and nothing is started.
  if (state != svc::kStopped || status->process_id != 0) return base::fail(pending());
  if (auto set = verify_install_service_set(context); !set.ok()) return set;
  const auto modules = inspect_loaded_native_modules();
  // Both snapshots are tested for their own failure first, since comparing them means little if
  // one was not taken properly.
  for (const auto* snapshot : {&modules.first, &modules.second}) {
    if (snapshot->failure) return base::fail(*snapshot->failure);
  }
  // Two differing snapshots mean that modules were being loaded or unloaded meanwhile, which is
  // reported as pending. Once they are identical, looking for product modules in the second one
  // covers both.
  if (!modules.identical()) return base::fail(pending());
  if (!modules.second.product_modules.empty()) {
    return base::fail(MigrationError::plain(Variant::UnsupportedOrigin));
  }
  auto started = ServiceApi::start(driver);
  if (!started.ok()) {
    return base::fail(MigrationError::native("StartServiceW.public_driver", started.error().code));
  }
  // The start has already happened, so an error from here on leaves the driver started. A later
  // call then takes the running branch above.
  if (auto rechecked = recheck_store_binding(context, phase); !rechecked.ok()) return rechecked;
  return verify_driver_service_image(context);
}

base::Result<void, MigrationError> prepare_runtime_services(const InstallContext& context,
                                                            JournalPhase phase,
                                                            const platform::ServiceHandle& driver) {
  auto status = ServiceApi::query_status(driver);
  if (!status.ok()) return base::fail(MigrationError::Evidence);
  // Registrations are changed only while the driver is stopped. In any other state both services
  // must already verify as registered and stopped, and nothing is created or hardened.
  if (status->status.current_state == svc::kStopped) {
    for (const auto& k : kRuntimeKinds) {
      // Each service is hardened, ensured and read back before the next one is touched. A failure
      // on the recovery service therefore leaves the route service already prepared, and a
      // repeated call goes through both again.
      if (auto hardened = harden_runtime_service(context.service_manager, k.kind); !hardened.ok()) {
        return hardened;
      }
      if (auto ensured = ensure_runtime_service(context.service_manager, k.kind); !ensured.ok()) {
        return ensured;
      }
      auto now = verified_status(context, k.kind, nullptr);
      if (!now.ok()) return base::fail(now.error());
      if (now->status.current_state != svc::kStopped) return base::fail(pending());
    }
  } else {
    // The loaded driver has to match the installed package before the services that go with it are
    // judged.
    if (auto image = verify_driver_service_image(context); !image.ok()) return image;
    for (const auto& k : kRuntimeKinds) {
      auto now = verified_status(context, k.kind, nullptr);
      if (!now.ok()) return base::fail(now.error());
      if (now->status.current_state != svc::kStopped) return base::fail(pending());
    }
  }
  // Both branches end with this check, so success also means that the store is still bound to the
  // phase the caller was admitted in.
  return recheck_store_binding(context, phase);
}

base::Result<void, MigrationError> verify_runtime_service_pair(const InstallContext& context,
                                                               const StepOperation& deployment) {
  // Both registrations must open as their kind before the deployment check runs. Their running
  // state is not examined, so the pair may be verified while running.
  for (const auto& k : kRuntimeKinds) {
    auto service = open_runtime_service_for_kind(context.service_manager, k.kind);
    if (!service.ok()) return base::fail(service.error());
  }
  return deployment();
}

base::Result<DriverObservation, MigrationError> observe_driver_state(
    const InstallContext& context, const platform::ServiceHandle& driver) {
  // Collects facts and leaves the judgement to the caller. Only a failed driver status or rename
  // query is an error; a service set that does not verify becomes a false field, and its reason is
  // dropped.
  auto status = ServiceApi::query_status(driver);
  if (!status.ok()) {
    return base::fail(
        MigrationError::native("QueryServiceStatusEx.public_driver", status.error().code));
  }
  DriverObservation observation;
  observation.driver_state = status->status.current_state;
  observation.driver_process_id = status->process_id;
  observation.service_set_verified = verify_install_service_set(context).ok();
  const auto modules = inspect_loaded_native_modules();
  observation.native_modules_clean = modules.identical() && modules.second.product_modules.empty();
  auto pending_rename = product_rename_pending();
  if (!pending_rename.ok()) return base::fail(pending_rename.error());
  // Inverted so that true is the good value in all three flags of the observation.
  observation.no_product_pending_rename = !pending_rename.value();
  return observation;
}

// ---- the driver package's files and the loaded image ----

base::Result<void, MigrationError> verify_installed_driver_files(const InstallContext& context) {
  auto phase = gate_phase(context);
  if (!phase.ok()) return base::fail(phase.error());
  if (auto rechecked = recheck_store_binding(context, phase.value()); !rechecked.ok()) {
    return rechecked;
  }
  // The step is empty on purpose: passing the member guard and the package guard is the whole
  // verification.
  return guarded(
      context, false,
      [](const platform::ServiceHandle&) -> base::Result<void, MigrationError> { return {}; });
}

base::Result<void, MigrationError> verify_driver_service_image(const InstallContext& context) {
  // Enters the member and package guards itself. Steps that already run inside guarded() call this
  // function too, so the guards are nested then and must tolerate being entered again.
  if (auto files = verify_installed_driver_files(context); !files.ok()) return files;
  std::filesystem::path image;
  {
    // The inner scope ends the verified service result early; only a copy of its image path is
    // kept for the two checks that follow.
    auto service = verify_driver_service(context.service_manager, context.payload.release,
                                         svc::kDemandStart, std::nullopt, false);
    if (!service.ok()) return base::fail(service.error());
    image = service->image_path;
  }
  // The INF bytes are picked by position, as the fourth release member. Reordering the members
  // would make this compare against another file's bytes.
  auto published = resolve_published_driver_inf(image, context.payload.release.members[3].bytes);
  if (!published.ok()) return base::fail(published.error());
  return verify_driver_store_image_path(image);
}

// ---- guarded steps ----

base::Result<bool, MigrationError> install_driver_package_guarded(const InstallContext& context) {
  // Set only when the driver step succeeds. Reading it at the end relies on the member guard
  // reporting success only after it has run the callback. The package guard is not entered around
  // this step.
  std::optional<bool> restart;
  auto done = with_verified_install_members(context, [&]() -> base::Result<void, MigrationError> {
    auto stepped = require_runtime_services_stopped(context);
    if (!stepped.ok()) return base::fail(stepped.error());
    restart = stepped.value();
    return {};
  });
  if (!done.ok()) return base::fail(done.error());
  return *restart;
}

base::Result<DriverObservation, MigrationError> observe_installed_driver(
    const InstallContext& context) {
  // No set of phases is offered: the binding check against install_driver is the only gate, so the
  // call fails in any other phase.
  if (auto rechecked = recheck_store_binding(context, JournalPhase::install_driver);
      !rechecked.ok()) {
    return base::fail(rechecked.error());
  }
  // Carries the observation out of the callback, whose own result type has no room for a value. It
  // is read only after the guards report success.
  std::optional<DriverObservation> observed;
  auto done =
      guarded(context, false,
              [&](const platform::ServiceHandle& driver) -> base::Result<void, MigrationError> {
                auto observation = observe_driver_state(context, driver);
                if (!observation.ok()) return base::fail(observation.error());
                observed = observation.value();
                return {};
              });
  if (!done.ok()) return base::fail(done.error());
  return *observed;
}

base::Result<void, MigrationError> prepare_installed_runtime_services(
    const InstallContext& context) {
  // The admitted phase is handed on to prepare_runtime_services, which checks the binding against
  // it again after changing registrations.
  auto phase =
      gate_phase_in(context, {JournalPhase::verify_driver, JournalPhase::install_components});
  if (!phase.ok()) return base::fail(phase.error());
  return guarded(context, true, [&](const platform::ServiceHandle& driver) {
    return prepare_runtime_services(context, phase.value(), driver);
  });
}

base::Result<void, MigrationError> start_installed_driver_service(const InstallContext& context) {
  auto phase = gate_phase_in(context, {JournalPhase::verify_driver, JournalPhase::verify_pair,
                                       JournalPhase::reconcile_policy});
  if (!phase.ok()) return base::fail(phase.error());
  // The service set is not asked of the guard, because start_driver_service verifies it itself
  // right before a real start and skips it for a driver that already runs.
  return guarded(context, false, [&](const platform::ServiceHandle& driver) {
    return start_driver_service(context, phase.value(), driver);
  });
}

base::Result<void, MigrationError> verify_installed_pair(const InstallContext& context,
                                                         const StepOperation& deployment) {
  // The committed phase is in the set, so the pair can still be verified after the installation
  // has been committed.
  auto phase = gate_phase_in(context, {JournalPhase::install_components, JournalPhase::verify_pair,
                                       JournalPhase::migrate_preferences,
                                       JournalPhase::reconcile_policy, JournalPhase::committed});
  if (!phase.ok()) return base::fail(phase.error());
  return guarded(context, true, [&](const platform::ServiceHandle&) {
    return verify_runtime_service_pair(context, deployment);
  });
}

base::Result<void, MigrationError> record_installed_driver_outcome(const InstallContext& context) {
  auto phase = gate_phase(context);
  if (!phase.ok()) return base::fail(phase.error());
  if (auto rechecked = recheck_store_binding(context, phase.value()); !rechecked.ok()) {
    return rechecked;
  }
  // Checked before the guards are entered, so a service set that does not verify stops the call
  // before any package file is examined.
  if (auto set = verify_install_service_set(context); !set.ok()) return set;
  return guarded(context, false, [&](const platform::ServiceHandle&) {
    return confirm_public_driver_outcome(*context.store, context);
  });
}

base::Result<void, MigrationError> verify_public_absence() {
  return public_roots_absent();
}

base::Result<void, MigrationError> run_verified_precommit_stage(
    const InstallContext& context, const PrecommitStageTwo& stage_two) {
  // The same three checks stand before and after stage two, in mirrored order, so a change made
  // while it ran is caught before success is reported. If stage two itself fails, its error is
  // returned and the second round is skipped.
  if (auto set = verify_install_service_set(context); !set.ok()) return set;
  if (auto absent = verify_public_absence(); !absent.ok()) return absent;
  if (auto image = verify_driver_service_image(context); !image.ok()) return image;
  // An empty callback is an Evidence error, so a stage that was never supplied cannot pass as one
  // that succeeded.
  if (!stage_two) return base::fail(MigrationError::Evidence);
  if (auto staged = stage_two(*context.store); !staged.ok()) return staged;
  if (auto image = verify_driver_service_image(context); !image.ok()) return image;
  if (auto absent = verify_public_absence(); !absent.ok()) return absent;
  if (auto set = verify_install_service_set(context); !set.ok()) return set;
  // Read anew, not carried over from the start, so the binding is checked against whatever phase
  // the journal holds once stage two is done.
  auto phase = gate_phase(context);
  if (!phase.ok()) return base::fail(phase.error());
  return recheck_store_binding(context, phase.value());
}

base::Result<void, MigrationError> run_precommit_stage_guarded(const InstallContext& context,
                                                               const PrecommitStageTwo& stage_two) {
  auto phase = gate_phase(context);
  if (!phase.ok()) return base::fail(phase.error());
  if (auto rechecked = recheck_store_binding(context, phase.value()); !rechecked.ok()) {
    return rechecked;
  }
  // The guard is not asked for the service set, since run_verified_precommit_stage checks it both
  // first and last among its own checks.
  return guarded(context, false, [&](const platform::ServiceHandle&) {
    return run_verified_precommit_stage(context, stage_two);
  });
}

}  // namespace quorvan::migration
