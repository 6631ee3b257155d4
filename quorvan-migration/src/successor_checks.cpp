#include "quorvan_migration/successor_checks.hpp"

#include <optional>
#include <string>
#include <utility>

#include "platform/service_control.hpp"
#include "quorvan_migration/admission_reclaim.hpp"
#include "quorvan_migration/boot_witness.hpp"
#include "quorvan_migration/driver_install.hpp"
#include "quorvan_migration/removal_engine.hpp"
#include "quorvan_migration/removal_journal.hpp"
#include "quorvan_migration/service_install.hpp"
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

}  // namespace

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
