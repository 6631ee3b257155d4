#include "quorvan_migration/removal_engine.hpp"

#include <string>

#include "platform/machine_root.hpp"
#include "quorvan_migration/client_close.hpp"
#include "quorvan_migration/driver_install.hpp"
#include "quorvan_migration/install_context.hpp"
#include "quorvan_migration/process_checks.hpp"
#include "quorvan_migration/removal_journal.hpp"
#include "quorvan_migration/service_install.hpp"
#include "quorvan_migration/store_snapshot.hpp"

namespace quorvan::migration {
namespace {

using base::fail;
using Variant = platform::MigrationError::Variant;

platform::MigrationError engine_absent() {
  return platform::MigrationError::contract_absent(std::string(kRemovalEngineAbsent));
}

}  // namespace

base::Result<void, platform::MigrationError> verify_removal_caller(
    std::uint8_t origin, const platform::ProcessHandle& process) {
  if (origin != kPublicRemovalOrigin) {
    auto alive = live_process_creation_time(process);
    if (!alive.ok()) return fail(alive.error());
    return {};
  }
  auto boundary = gen2_boundary_dir();
  if (!boundary.ok()) return fail(boundary.error());
  return verify_process_image_path(process, boundary.value() / std::string(kRecoveryProgramName));
}

base::Result<void, platform::MigrationError> close_client_before_removal(
    std::uint8_t origin, bool public_flag, std::chrono::steady_clock::time_point start) {
  if (origin != kPublicRemovalOrigin || !public_flag) return {};
  if (close_client_windows(start) == ClientCloseResult::StillRunning) {
    set_current_failure_detail("games_running");
    return fail(platform::MigrationError::plain(Variant::RouteBusy));
  }
  return {};
}

base::Result<JournalPhase, platform::MigrationError> run_removal_engine(std::uint8_t origin,
                                                                        bool public_flag) {
  if (origin > kInstallerRemovalOrigin || (origin == kInstallerRemovalOrigin && public_flag)) {
    return fail(platform::MigrationError::Binding);
  }
  auto own = open_checked_process(platform::current_process_id());
  if (!own.ok()) return fail(own.error());
  if (auto elevated = require_elevated_live_process(own.value()); !elevated.ok()) {
    return fail(elevated.error());
  }
  if (auto caller = verify_removal_caller(origin, own.value()); !caller.ok()) {
    return fail(caller.error());
  }
  // The installer's refusal of a leftover admission reclaim comes next for its origin.
  if (origin == kInstallerRemovalOrigin) return fail(engine_absent());
  auto store = open_protected_install_store();
  // A store that does not open fully is read through its anchor view, which is not built.
  if (!store.ok()) return fail(engine_absent());
  if (auto closed =
          close_client_before_removal(origin, public_flag, std::chrono::steady_clock::now());
      !closed.ok()) {
    return fail(closed.error());
  }
  if (auto origin_digest =
          check_removal_origin_digest(RemovalOrigin{origin}, store->binding().candidate);
      !origin_digest.ok()) {
    return fail(origin_digest.error());
  }
  auto prepared = prepare_full_store_removal(store.value());
  if (!prepared.ok()) return fail(prepared.error());
  // Stopping the route service and letting the recovery service drain the driver come next;
  // the drain cannot succeed yet, so nothing is stopped.
  return fail(engine_absent());
}

base::Result<RemovalPreparation, platform::MigrationError> prepare_full_store_removal(
    const ProtectedStoreSnapshot& store) {
  // The store must still be the one opened, file for file.
  if (auto same = verify_store_file_identities(store); !same.ok()) return fail(same.error());
  auto record = read_installed_install_record(store.binding().candidate);
  if (!record.ok()) return fail(record.error());
  if (auto locked = acquire_route_transition_lock(record->file.handle()); !locked.ok()) {
    return fail(locked.error());
  }
  auto boundary_path = gen2_boundary_dir();
  if (!boundary_path.ok()) return fail(boundary_path.error());
  auto boundary = platform::ProtectedDirectory::open(boundary_path.value());
  if (!boundary.ok()) return fail(boundary.error());
  // The held members point into the record's release, which lives on the heap from here on.
  auto prepared = std::make_unique<RemovalPreparationState>(
      RemovalPreparationState{std::move(record.value()), std::move(boundary.value())});
  auto held = verify_and_hold_member_files(prepared->boundary, prepared->record.release);
  if (!held.ok()) return fail(held.error());
  prepared->member_files = std::move(held.value());
  if (auto signed_members = verify_install_members(prepared->boundary, prepared->record.release);
      !signed_members.ok()) {
    return fail(signed_members.error());
  }
  auto privilege = acquire_removal_debug_privilege();
  if (!privilege.ok()) return fail(privilege.error());
  prepared->privilege.emplace(std::move(privilege.value()));
  auto witness = ensure_boot_witness(true);
  if (!witness.ok()) return fail(witness.error());
  prepared->witness.emplace(std::move(witness.value()));
  auto manager = open_service_manager();
  if (!manager.ok()) return fail(manager.error());
  if (auto services = enumerate_product_services(manager.value()); !services.ok()) {
    return fail(services.error());
  }
  // The installed driver is registered for demand start from its driver-store package.
  auto driver = verify_installed_driver_package(manager.value(), prepared->record.release);
  if (!driver.ok()) return fail(driver.error());
  if (!driver.value()) return fail(platform::MigrationError::Evidence);
  prepared->service_manager.emplace(std::move(manager.value()));
  return RemovalPreparation{std::move(prepared)};
}

base::Result<JournalPhase, platform::MigrationError> continue_public_removal(std::uint8_t, bool) {
  return base::fail(
      platform::MigrationError::contract_absent(std::string(kRemovalContinuationAbsent)));
}

}  // namespace quorvan::migration
