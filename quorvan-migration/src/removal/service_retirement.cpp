/*
 * Takes the product's services through a removal in stages: disabling, proof that they are
 * stopped, and final deletion. Each stage walks kProductServices, skips names that no longer exist
 * and returns at the first failure, so a run that was cut short can be repeated from the start.
 * Registration is verified before a service is changed, and the result is checked again
 * afterwards. Nothing is remembered between calls here; progress is read back from the service
 * manager, the driver store and the journal passed in.
 */
#include "service_retirement.hpp"

#include <array>
#include <chrono>

#include "platform/model/service_control.hpp"
#include "quorvan_migration/recovery/admission_reclaim.hpp"
#include "quorvan_migration/store/journal_rules.hpp"
#include "quorvan_migration/operations/service_install.hpp"
#include "quorvan_migration/operations/traffic_package.hpp"
#include "quorvan_migration/wfp_namespaces.hpp"

namespace quorvan::migration {
namespace {

namespace svc = platform::service;
namespace r = platform::service_rights;
using platform::ServiceApi;
using Variant = MigrationError::Variant;

constexpr std::chrono::seconds kUpdaterStopLimit{10};

// PendingOperation carries no system error code: it reports a state that may still settle, not a
// failed call.
MigrationError pending() {
  return MigrationError::plain(Variant::PendingOperation);
}

// A context without a service manager fails as Untrusted here, so a missing manager is never taken
// for a missing service.
base::Result<bool, MigrationError> exists(const RemovalContext& context, std::string_view name) {
  if (!context.service_manager) return base::fail(MigrationError::Untrusted);
  return probe_service_exists(*context.service_manager, name);
}

// The package the journal's retirement recorded, if any.
std::optional<Package> recorded_package(const Journal& journal) {
  const Retirement* retirement = journal_retirement(journal);
  if (retirement == nullptr) return std::nullopt;
  return retirement->package;
}

// The package gone from the driver store, else PendingOperation; without one, none recorded.
base::Result<void, MigrationError> require_package_gone(const RemovalContext& context,
                                                        const Journal& journal,
                                                        const Package* package) {
  // Without a package there is nothing to look up in the driver store, so the journal decides. A
  // recorded package then gives PendingOperation, because its absence cannot be claimed on this
  // path; with none recorded the check passes.
  if (package == nullptr) {
    if (recorded_package(journal)) return base::fail(pending());
    return {};
  }
  auto removed = is_driver_package_removed(context, *package);
  if (!removed.ok()) return base::fail(removed.error());
  if (!removed.value()) return base::fail(pending());
  return {};
}

}  // namespace

base::Result<void, MigrationError> modify_product_service(const RemovalContext& context,
                                                          std::string_view name,
                                                          ServiceOperation operation) {
  if (!context.service_manager) return base::fail(MigrationError::Untrusted);
  // Only the one right the operation needs is requested: a Stop handle can neither reconfigure nor
  // delete the service.
  const std::uint32_t right = operation == ServiceOperation::Stop      ? r::kStop
                              : operation == ServiceOperation::Disable ? r::kChangeConfig
                                                                       : r::kDelete;
  auto service = ServiceApi::open_service(*context.service_manager, name, right);
  if (!service.ok()) return base::fail(MigrationError::native("OpenServiceW", service.error().code));
  switch (operation) {
    case ServiceOperation::Stop:
      if (auto stopped = ServiceApi::control(service.value(), svc::kControlStop); !stopped.ok()) {
        return base::fail(
            MigrationError::native("ControlService.public_removal", stopped.error().code));
      }
      return {};
    case ServiceOperation::Disable:
      if (auto changed = ServiceApi::change_start_type(service.value(), svc::kDisabled);
          !changed.ok()) {
        return base::fail(
            MigrationError::native("ChangeServiceConfigW.public_removal", changed.error().code));
      }
      return {};
    case ServiceOperation::Delete:
      // A service already marked for deletion counts as success, which lets a repeated removal get
      // past it. Success therefore does not mean the name is gone; delete_product_services checks
      // that separately.
      if (auto deleted = ServiceApi::remove(service.value());
          !deleted.ok() && deleted.error().code != platform::win32::kServiceMarkedForDelete) {
        return base::fail(
            MigrationError::native("DeleteService.public_removal", deleted.error().code));
      }
      return {};
  }
  // Reached only with a value outside the enumeration, since each named operation returns from its
  // own case.
  return base::fail(MigrationError::Binding);
}

// An absent service is success, so repeating the call after a partial removal does no harm. The
// order is verify, stop, disable, verify: nothing is stopped or changed until the registration has
// matched the expected one.
base::Result<void, MigrationError> disable_product_service(const RemovalContext& context,
                                                           std::string_view name,
                                                           const Package* package, bool strict) {
  auto present = exists(context, name);
  if (!present.ok()) return base::fail(present.error());
  if (!present.value()) return {};
  auto service = verify_product_service_registration(
      context, name, installed_service_start_type(name), package, strict);
  if (!service.ok()) {
    // An earlier run may already have disabled the service, in which case the installed start type
    // no longer matches. The second attempt accepts exactly that state, and if it fails too, its
    // error is the one returned.
    service = verify_product_service_registration(context, name, svc::kDisabled, package, strict);
  }
  if (!service.ok()) return base::fail(service.error());
  // The driver is disabled whatever its state: it stops at the next restart or by its unload.
  if (name != kDriverServiceName) {
    // The updater is the only service sent a stop request here. The other services besides the
    // driver must already be stopped, or the check below ends the call.
    if (name == kUpdaterServiceName) {
      auto status = query_service_status_process(service.value());
      if (!status.ok()) return base::fail(status.error());
      if (status->status.current_state != svc::kStopped) {
        if (auto stop = modify_product_service(context, name, ServiceOperation::Stop);
            !stop.ok()) {
          return stop;
        }
        auto stopped = ServiceApi::wait_status(service.value(), svc::kStopped, kUpdaterStopLimit);
        // A "not active" error from the wait is let through because the service is no longer
        // running; require_service_stopped below still has to confirm it. Any other wait error, a
        // timeout included, becomes PendingOperation.
        if (!stopped.ok() && stopped.error().code != platform::win32::kServiceNotActive) {
          return base::fail(pending());
        }
      }
    }
    if (auto stopped = require_service_stopped(service.value()); !stopped.ok()) return stopped;
  }
  if (auto disabled = modify_product_service(context, name, ServiceOperation::Disable);
      !disabled.ok()) {
    return disabled;
  }
  // Reads the registration back and accepts only the disabled start type, so success rests on what
  // is stored and not on the change call's return value.
  auto again = verify_product_service_registration(context, name, svc::kDisabled, package, strict);
  if (!again.ok()) return base::fail(again.error());
  return {};
}

base::Result<void, MigrationError> disable_product_services(const RemovalContext& context,
                                                            const Package* package, bool strict) {
  // Stops at the first failure and leaves services handled so far disabled. The next run finds
  // them through the disabled branch of the verification and carries on.
  for (std::string_view name : kProductServices) {
    if (auto disabled = disable_product_service(context, name, package, strict); !disabled.ok()) {
      return disabled;
    }
  }
  return {};
}

base::Result<void, MigrationError> verify_product_services_stopped(const RemovalContext& context,
                                                                   const Package* package) {
  // The context check and the service enumeration are made at both ends, so a change that happens
  // during the checks in between can still be noticed.
  if (auto valid = revalidate_removal_context(context); !valid.ok()) return valid;
  if (auto services = enumerate_product_services(*context.service_manager); !services.ok()) {
    return services;
  }
  if (auto modules = require_stable_module_inspection(); !modules.ok()) return modules;
  for (std::string_view name : kProductServices) {
    auto present = exists(context, name);
    if (!present.ok()) return base::fail(present.error());
    // An absent service passes. That lets the same check serve before deletion, with services
    // present, and after it, with none left.
    if (!present.value()) continue;
    auto service =
        verify_product_service_registration(context, name, svc::kDisabled, package, false);
    if (!service.ok()) return base::fail(service.error());
    if (auto stopped = require_service_stopped(service.value()); !stopped.ok()) return stopped;
  }
  if (auto residue = probe_admission_reclaim_residue(*context.service_manager); !residue.ok()) {
    return residue;
  }
  if (auto absent = public_roots_absent(); !absent.ok()) return absent;
  if (auto services = enumerate_product_services(*context.service_manager); !services.ok()) {
    return services;
  }
  return revalidate_removal_context(context);
}

base::Result<void, MigrationError> verify_removal_terminal_state(const RemovalContext& context,
                                                                 const Journal& journal,
                                                                 const Package* package) {
  if (package != nullptr) return verify_product_services_stopped(context, package);
  const std::optional<Package> recorded = recorded_package(journal);
  // The pointer refers to the local optional, which outlives the call. An explicit package takes
  // precedence, and the journal is then not read.
  return verify_product_services_stopped(context, recorded ? &*recorded : nullptr);
}

base::Result<bool, MigrationError> is_driver_package_removed(const RemovalContext& context,
                                                             const Package& package) {
  auto gone = inventory_driver_packages(package.original_inf, package.published_inf,
                                        context.evidence_directory);
  // The inventory error passes through report_removal_package_error, so callers see the removal's
  // error and not the raw one.
  if (!gone.ok()) return base::fail(report_removal_package_error(gone.error()));
  return gone.value();
}

base::Result<void, MigrationError> delete_product_services(const RemovalContext& context,
                                                           const Journal& journal,
                                                           const Package* package) {
  // Everything is proved stopped and the package gone before the first deletion. Once
  // registrations are deleted, they can no longer be verified against the package.
  if (auto stopped = verify_product_services_stopped(context, package); !stopped.ok()) {
    return stopped;
  }
  if (auto gone = require_package_gone(context, journal, package); !gone.ok()) return gone;
  for (std::string_view name : kProductServices) {
    auto present = exists(context, name);
    if (!present.ok()) return base::fail(present.error());
    if (!present.value()) continue;
    // Verified again for each service just before its deletion, because the check above was made
    // before the other services were handled.
    auto service =
        verify_product_service_registration(context, name, svc::kDisabled, package, false);
    if (!service.ok()) return base::fail(service.error());
    if (auto stopped = require_service_stopped(service.value()); !stopped.ok()) return stopped;
    if (auto deleted = modify_product_service(context, name, ServiceOperation::Delete);
        !deleted.ok()) {
      return deleted;
    }
  }
  // A service marked for deletion stays while someone still holds it open.
  for (std::string_view name : kProductServices) {
    auto present = exists(context, name);
    if (!present.ok()) return base::fail(present.error());
    // Any name still present ends the run as PendingOperation, even though its delete call
    // succeeded. The first loop handles it again on the next run.
    if (present.value()) return base::fail(pending());
  }
  if (auto gone = require_package_gone(context, journal, package); !gone.ok()) return gone;
  // By now the loop above has found all five names absent, so the per-service part is skipped and
  // what counts are the remaining checks: modules, reclaim residue and public roots.
  return verify_product_services_stopped(context, package);
}

}  // namespace quorvan::migration
