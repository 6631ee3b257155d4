#include "successor_checks.hpp"

#include <optional>
#include <string>
#include <utility>

#include "platform/model/service_control.hpp"
#include "quorvan_migration/recovery/admission_reclaim.hpp"
#include "quorvan_migration/recovery/boot_witness.hpp"
#include "quorvan_migration/operations/driver_install.hpp"
#include "quorvan_migration/removal/removal_engine.hpp"
#include "quorvan_migration/removal/removal_journal.hpp"
#include "quorvan_migration/operations/service_install.hpp"
#include "service_retirement.hpp"
#include "quorvan_migration/wfp_namespaces.hpp"

namespace quorvan::migration {
namespace {

using base::fail;
using Variant = MigrationError::Variant;
namespace svc = platform::service;

SuccessorRefusal refuse(std::string detail, MigrationError error, bool restart) {
  set_current_failure_detail(std::move(detail));
  return SuccessorRefusal{std::move(error), restart};
}

// No product module in two equal snapshots.
std::optional<SuccessorRefusal> refuse_loaded_modules() {
  const NativeModuleInspection modules = inspect_loaded_native_modules();
  for (const NativeModuleSnapshot* snapshot : {&modules.first, &modules.second}) {
    if (snapshot->failure) return refuse("successor_unloaded_module_scan", *snapshot->failure, false);
  }
  if (!modules.identical()) {
    return refuse("successor_unloaded_modules", MigrationError::plain(Variant::PendingOperation),
                  true);
  }
  if (!modules.first.product_modules.empty()) {
    return refuse("successor_unloaded_modules", MigrationError::plain(Variant::UnsupportedPair),
                  true);
  }
  return std::nullopt;
}

base::Result<void, MigrationError> successor_roots_absent(std::uint8_t mode) {
  if (mode == 0) return public_roots_absent();
  if (mode == 1) {
    auto checked = check_wfp_roots_absent(persistent_wfp_roots(), false);
    if (!checked.ok()) return fail(checked.error());
    return {};
  }
  return fail(MigrationError::Binding);
}

// The driver service registered as `package`'s driver on demand, else disabled, and stopped
// without a process.
std::optional<SuccessorRefusal> refuse_driver_service(const RemovalContext& context,
                                                      const Package& package) {
  auto service = verify_product_service_registration(context, kDriverServiceName,
                                                     svc::kDemandStart, &package, false);
  if (!service.ok()) {
    service = verify_product_service_registration(context, kDriverServiceName, svc::kDisabled,
                                                  &package, false);
  }
  if (!service.ok()) return refuse("successor_unloaded_driver_service", service.error(), false);
  auto status = query_service_status_process(service.value());
  if (!status.ok()) return refuse("successor_unloaded_driver_running", status.error(), false);
  if (status->status.current_state != svc::kStopped || status->process_id != 0) {
    return refuse("successor_unloaded_driver_running",
                  MigrationError::plain(Variant::PendingOperation), true);
  }
  return std::nullopt;
}

// The product's services in their fixed order, and in the order a disable pass takes them.
constexpr std::string_view kServicesInOrder[] = {kRouteServiceName, kRecoveryServiceName,
                                                 kUpdaterServiceName, kDriverServiceName,
                                                 kInstallResumeServiceName};
constexpr std::string_view kDisableOrder[] = {kInstallResumeServiceName, kRouteServiceName,
                                              kRecoveryServiceName, kUpdaterServiceName,
                                              kDriverServiceName};

template <typename T>
base::Result<T, MigrationError> failed_with(std::string detail, MigrationError error) {
  set_current_failure_detail(std::move(detail));
  return fail(std::move(error));
}

bool holds_retirement(const Journal& journal) {
  if (!journal.removal) return false;
  const RemovalIntent& removal = *journal.removal;
  return removal.pre_driver_retirement.has_value() ||
         (removal.native_drain && removal.native_drain->retirement);
}

// Exactly the product's own driver module, the same in two snapshots.
base::Result<void, MigrationError> product_module_loaded() {
  const NativeModuleInspection modules = inspect_loaded_native_modules();
  for (const NativeModuleSnapshot* snapshot : {&modules.first, &modules.second}) {
    if (snapshot->failure) return fail(*snapshot->failure);
  }
  if (!modules.identical()) return fail(MigrationError::plain(Variant::PendingOperation));
  const auto& loaded = modules.first.product_modules;
  if (loaded.size() != 1 || !is_driver_image_name(loaded.front().base_name)) {
    return fail(MigrationError::plain(Variant::UnsupportedPair));
  }
  return {};
}

// Each present service registered disabled or as installed; whether all were disabled.
base::Result<bool, MigrationError> services_held_still(const RemovalContext& context,
                                                       const Package& package) {
  bool all_disabled = true;
  for (std::string_view name : kServicesInOrder) {
    auto present = probe_service_exists(*context.service_manager, name);
    if (!present.ok()) return fail(present.error());
    if (!present.value()) continue;
    auto service =
        verify_product_service_registration(context, name, svc::kDisabled, &package, false);
    if (!service.ok()) {
      all_disabled = false;
      service = verify_product_service_registration(
          context, name, installed_service_start_type(name), &package, false);
    }
    if (!service.ok()) return fail(service.error());
    if (name == kUpdaterServiceName || name == kDriverServiceName) continue;
    if (auto stopped = require_service_stopped(service.value()); !stopped.ok()) {
      return fail(stopped.error());
    }
  }
  return all_disabled;
}

// The services not yet disabled are disabled, and every present one is then proved so.
base::Result<void, MigrationError> disable_all_services(const RemovalContext& context,
                                                        const Package& package) {
  for (std::string_view name : kDisableOrder) {
    if (auto disabled = disable_product_service(context, name, &package, false); !disabled.ok()) {
      return disabled;
    }
  }
  for (std::string_view name : kServicesInOrder) {
    auto present = probe_service_exists(*context.service_manager, name);
    if (!present.ok()) return fail(present.error());
    if (!present.value()) continue;
    auto service =
        verify_product_service_registration(context, name, svc::kDisabled, &package, false);
    if (!service.ok()) return fail(service.error());
  }
  return {};
}

}  // namespace

base::Result<LoadedDriverFacts, MigrationError> successor_driver_loaded_check(
    const RemovalContext& context, const StoreReading& view) {
  if (!context.service_manager) return fail(MigrationError::Untrusted);
  if (auto loaded = product_module_loaded(); !loaded.ok()) {
    return failed_with<LoadedDriverFacts>("successor_driver_loaded_module_path", loaded.error());
  }
  LoadedDriverFacts facts;
  auto admission = public_persistent_admission_presence();
  if (!admission.ok()) {
    return failed_with<LoadedDriverFacts>("successor_driver_loaded_persistent_roots",
                                          admission.error());
  }
  facts.admission_present = admission->admission_observed;
  auto package = find_driver_package(context);
  if (!package.ok()) {
    return failed_with<LoadedDriverFacts>("successor_driver_loaded_package", package.error());
  }
  auto driver = verify_product_service_registration(context, kDriverServiceName,
                                                    svc::kDemandStart, &package.value(), false);
  if (!driver.ok()) {
    driver = verify_product_service_registration(context, kDriverServiceName, svc::kDisabled,
                                                 &package.value(), false);
  }
  if (!driver.ok()) {
    return failed_with<LoadedDriverFacts>("successor_driver_loaded_driver_state", driver.error());
  }
  auto status = query_service_status_process(driver.value());
  if (!status.ok()) {
    return failed_with<LoadedDriverFacts>("successor_driver_loaded_driver_state", status.error());
  }
  if (status->status.current_state != svc::kRunning || status->process_id != 0) {
    return failed_with<LoadedDriverFacts>("successor_driver_loaded_driver_state",
                                          MigrationError::Binding);
  }
  auto disabled = services_held_still(context, package.value());
  if (!disabled.ok()) {
    return failed_with<LoadedDriverFacts>("successor_driver_loaded_services", disabled.error());
  }
  facts.already_disabled = disabled.value();
  if (!facts.already_disabled) {
    if (auto all = disable_all_services(context, package.value()); !all.ok()) {
      return failed_with<LoadedDriverFacts>("successor_driver_loaded_partial", all.error());
    }
  }
  if (auto valid = revalidate_removal_context(context); !valid.ok()) {
    return failed_with<LoadedDriverFacts>("successor_driver_loaded_recheck", valid.error());
  }
  // The store still shows what the check began from.
  if (auto same = recheck_store_reading(view); !same.ok()) {
    return failed_with<LoadedDriverFacts>("successor_driver_loaded_anchor", same.error());
  }
  return facts;
}

base::Result<JournalPhase, MigrationError> successor_restart_outcome(const StoreReading& view,
                                                                     const RemovalOrigin& origin,
                                                                     std::uint8_t mode) {
  if (mode != 1 || view.current.phase == JournalPhase::committed ||
      holds_retirement(view.current)) {
    return failed_with<JournalPhase>("successor_driver_loaded_refused", MigrationError::Binding);
  }
  auto context = open_removal_context(view, origin);
  if (!context.ok()) {
    return failed_with<JournalPhase>("successor_driver_loaded_open", context.error());
  }
  auto facts = successor_driver_loaded_check(context.value(), view);
  if (!facts.ok()) {
    // The check's own detail stands; the privilege still goes back.
    (void)restore_removal_privilege(*context->privilege);
    return fail(facts.error());
  }
  if (auto restored = restore_removal_privilege(*context->privilege); !restored.ok()) {
    return failed_with<JournalPhase>("successor_driver_loaded_restore", restored.error());
  }
  set_current_failure_detail(facts->already_disabled    ? "successor_restart_pending"
                             : facts->admission_present ? "successor_driver_loaded_restart_admission"
                                                        : "successor_driver_loaded_restart");
  return JournalPhase::await_restart;
}

base::Result<void, MigrationError> request_successor_admission_reclaim(
    const RemovalContext& context) {
  if (!context.witness) return fail(MigrationError::Untrusted);
  auto boot = recheck_boot_witness(*context.witness);
  if (!boot.ok()) {
    set_current_failure_detail("successor_admission_reclaim_boot");
    return fail(boot.error());
  }
  if (!context.service_manager) return fail(MigrationError::Untrusted);
  ReclaimRequest request;
  request.schema = std::string(kReclaimRequestSchema);
  request.installation = context.installation;
  request.candidate = context.candidate;
  request.boot = boot_identity_bytes(boot.value());
  auto reclaimed = run_admission_reclaim(*context.service_manager, true, request);
  if (!reclaimed.ok()) return fail(reclaimed.error());
  return {};
}

base::Result<SuccessorCheck, MigrationError> successor_driver_unloaded_check(
    const StoreReading& view, const RemovalOrigin& origin, std::uint8_t mode) {
  if (view.current.phase == JournalPhase::committed || view.current.removal) {
    set_current_failure_detail("successor_unloaded_retirement");
    return fail(MigrationError::Binding);
  }
  auto context = open_removal_context(view, origin);
  if (!context.ok()) {
    set_current_failure_detail("successor_unloaded_open");
    return fail(context.error());
  }
  auto checked = [&]() -> base::Result<SuccessorCheck, MigrationError> {
    if (auto refused = refuse_loaded_modules()) return SuccessorCheck{std::move(*refused)};
    if (auto roots = successor_roots_absent(mode); !roots.ok()) {
      return SuccessorCheck{refuse("successor_unloaded_roots", roots.error(), false)};
    }
    auto package = find_driver_package(context.value());
    if (!package.ok()) {
      return SuccessorCheck{refuse("successor_unloaded_package", package.error(), false)};
    }
    if (auto refused = refuse_driver_service(context.value(), package.value())) {
      return SuccessorCheck{std::move(*refused)};
    }
    if (auto refused = refuse_loaded_modules()) return SuccessorCheck{std::move(*refused)};
    // The retirement begins only after the admission reclaim cleared what the driver's
    // admission left.
    if (auto reclaimed = request_successor_admission_reclaim(context.value()); !reclaimed.ok()) {
      return fail(reclaimed.error());
    }
    auto phase = begin_successor_retirement(view, context.value());
    if (!phase.ok()) return fail(phase.error());
    return SuccessorCheck{phase.value()};
  }();
  if (auto restored = restore_removal_privilege(*context->privilege); !restored.ok()) {
    return fail(restored.error());
  }
  return checked;
}

}  // namespace quorvan::migration
