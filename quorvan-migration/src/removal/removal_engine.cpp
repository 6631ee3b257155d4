#include "quorvan_migration/removal/removal_engine.hpp"

#include <string>
#include <variant>

#include "platform/files/machine_root.hpp"
#include "quorvan_migration/recovery/admission_reclaim.hpp"
#include "quorvan_migration/operations/client_close.hpp"
#include "quorvan_migration/operations/driver_install.hpp"
#include "driver_retirement.hpp"
#include "quorvan_migration/store/install_journal.hpp"
#include "quorvan_migration/store/journal_rules.hpp"
#include "quorvan_migration/store/install_store.hpp"
#include "quorvan_migration/plan/install_context.hpp"
#include "quorvan_migration/operations/process_checks.hpp"
#include "quorvan_migration/public_no_owner.hpp"
#include "quorvan_migration/removal/removal_journal.hpp"
#include "quorvan_migration/removal/removal_start.hpp"
#include "quorvan_migration/wfp_namespaces.hpp"
#include "quorvan_migration/removal/removal_services.hpp"
#include "quorvan_migration/operations/service_install.hpp"
#include "service_retirement.hpp"
#include "quorvan_migration/store/slot_ledger.hpp"
#include "quorvan_migration/store/store_snapshot.hpp"
#include "successor_checks.hpp"

namespace quorvan::migration {
namespace {

using base::fail;
using Variant = migration::MigrationError::Variant;

// A commit cut off inside its write leaves a torn entry (which opening the store for update cuts
// off) or a whole one whose witness record is missing (which is written again): either way the
// store is all old or all new, and a removal stopped by a crash goes on from it.
base::Result<void, MigrationError> settle_store_after_crash(ProtectedInstallStore& store) {
  return complete_pending_witness(store.slots().ledger);
}

// The store as a reader sees it, settled first when the reader refuses what a crash left.
base::Result<StoreReading, MigrationError> read_settled_install_store() {
  auto view = read_install_store();
  if (view.ok()) return view;
  const auto variant = view.error().variant();
  if (variant != MigrationError::Variant::Journal &&
      variant != MigrationError::Variant::Persistence) {
    return view;
  }
  {
    auto settled = open_install_store();
    if (!settled.ok()) return fail(settled.error());
    if (auto done = settle_store_after_crash(settled.value()); !done.ok()) {
      return fail(done.error());
    }
  }
  return read_install_store();
}

}  // namespace

base::Result<void, migration::MigrationError> verify_removal_caller(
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

base::Result<platform::ProcessHandle, migration::MigrationError> open_removal_caller(
    std::uint8_t origin) {
  auto own = open_checked_process(platform::current_process_id());
  if (!own.ok()) return fail(own.error());
  if (auto elevated = require_elevated_live_process(own.value()); !elevated.ok()) {
    return fail(elevated.error());
  }
  if (auto caller = verify_removal_caller(origin, own.value()); !caller.ok()) {
    return fail(caller.error());
  }
  return std::move(own.value());
}

base::Result<void, migration::MigrationError> close_client_before_removal(
    std::uint8_t origin, bool public_flag, std::chrono::steady_clock::time_point start) {
  if (origin != kPublicRemovalOrigin || !public_flag) return {};
  if (close_client_windows(start) == ClientCloseResult::StillRunning) {
    set_current_failure_detail("games_running");
    return fail(migration::MigrationError::plain(Variant::RouteBusy));
  }
  return {};
}

namespace {

namespace svc = platform::service;
namespace r = platform::service_rights;

// A runtime service opened with its verified registration; from the anchor view a registration
// that does not prove is made again once (created when the service is absent) and opened again.
base::Result<platform::ServiceHandle, MigrationError> open_runtime_service_for_removal(
    const platform::ScManagerHandle& manager, std::uint32_t kind, std::uint32_t start_type,
    std::uint32_t extra_rights, bool anchor_view) {
  auto service = open_verified_runtime_service(manager, kind, start_type, svc::kSidTypeRestricted,
                                               extra_rights);
  if (service.ok() || !anchor_view) return service;
  if (auto registered = ensure_runtime_service(manager, kind); !registered.ok()) {
    return fail(registered.error());
  }
  return open_verified_runtime_service(manager, kind, start_type, svc::kSidTypeRestricted,
                                       extra_rights);
}

// The drain: the route service stopped and held, the recovery service found stopped and idle,
// caller, store and services proved again, then the store released and the recovery service
// run. With the full store, a failure before the recovery service started puts the route's
// restart back when the route service was there to stop; from the anchor view the restart stays
// held, as a removal under way leaves it.
base::Result<void, migration::MigrationError> drain_through_recovery_service(
    const RemovalOrigin& origin, const platform::ProcessHandle& own, RemovalStoreView& view,
    RemovalPreparationState& prepared) {
  const platform::ScManagerHandle& manager = *prepared.service_manager;
  const bool anchor_view = view.anchor.has_value();
  bool rearm_on_failure = false;
  auto give_up = [&](migration::MigrationError error) -> base::Result<void, MigrationError> {
    if (rearm_on_failure) rearm_route_restart(std::move(*view.full));
    return fail(std::move(error));
  };
  auto route_present = probe_service_exists(manager, kRouteServiceName);
  if (!route_present.ok()) return fail(route_present.error());
  if (route_present.value()) {
    auto route = open_runtime_service_for_removal(manager, kRouteServiceKind, svc::kAutoStart, 0,
                                                  anchor_view);
    if (!route.ok()) return fail(route.error());
    rearm_on_failure = !anchor_view;
    if (auto stopped = stop_route_service_before_recovery(manager, route.value()); !stopped.ok()) {
      return give_up(stopped.error());
    }
  }
  auto recovery_present = probe_service_exists(manager, kRecoveryServiceName);
  if (!recovery_present.ok()) return give_up(recovery_present.error());
  if (!recovery_present.value() && !anchor_view) {
    return give_up(migration::MigrationError::Untrusted);
  }
  auto recovery = open_runtime_service_for_removal(manager, kRecoveryServiceKind,
                                                   svc::kDemandStart, r::kStart, anchor_view);
  if (!recovery.ok()) return give_up(recovery.error());
  auto status = platform::ServiceApi::query_status(recovery.value());
  if (!status.ok()) {
    return give_up(
        MigrationError::native("QueryServiceStatusEx.public_removal", status.error().code));
  }
  const auto state = status->status.current_state;
  if (state == svc::kStartPending || state == svc::kStopPending || state == svc::kRunning) {
    set_current_failure_detail("recovery_drain_running");
    return give_up(MigrationError::plain(Variant::PendingOperation));
  }
  if (state != svc::kStopped || status->process_id != 0) {
    return give_up(MigrationError::plain(Variant::PendingOperation));
  }
  if (auto caller = verify_removal_caller(origin.tag, own); !caller.ok()) {
    return give_up(caller.error());
  }
  if (auto same = recheck_removal_store(view); !same.ok()) return give_up(same.error());
  if (auto services = enumerate_product_services(manager); !services.ok()) {
    return give_up(services.error());
  }
  // The recovery service opens the store itself, which admits one user at a time.
  view.full.reset();
  return start_recovery_service_for_removal(recovery.value(), !anchor_view, *prepared.witness);
}

// After the drain: what the removal holds is still what it proved, and the store now holds the
// removal the recovery service recorded for the same installation and release.
base::Result<void, migration::MigrationError> verify_after_drain(
    const RemovalPreparationState& prepared, const RemovalStoreView& start) {
  if (auto boot = recheck_boot_witness(*prepared.witness); !boot.ok()) return fail(boot.error());
  if (auto folder = prepared.boundary.revalidate(); !folder.ok()) return folder;
  for (const HeldMember& held : prepared.member_files) {
    if (auto same = recheck_held_member(prepared.boundary, held); !same.ok()) return same;
  }
  if (auto folder = prepared.record.directory.revalidate(); !folder.ok()) return folder;
  if (auto file = prepared.record.file.checked_size(); !file.ok()) return fail(file.error());
  auto reading = read_install_store();
  if (!reading.ok()) return fail(reading.error());
  const Journal& current = reading->current;
  if (reading->installation != start.installation ||
      current.transaction != start.transaction || current.candidate != start.release) {
    return fail(MigrationError::plain(Variant::PendingOperation));
  }
  if (!current.removal) return fail(migration::MigrationError::Evidence);
  return {};
}

// The retirement moved on in the store held for update, which must still be the one the
// context was proved against; what it reached is checked back in the store before it counts.
base::Result<JournalPhase, migration::MigrationError> advance_in_held_store(
    const StoreReading& view, const RemovalContext& context, bool allow_unload) {
  auto store = open_install_store();
  if (!store.ok()) return fail(store.error());
  if (auto settled = settle_store_after_crash(store.value()); !settled.ok()) {
    return fail(settled.error());
  }
  if (store->installation() != view.installation || !(store->slots().ledger.tail == view.current)) {
    return fail(MigrationError::plain(Variant::PendingOperation));
  }
  auto phase = advance_driver_retirement(store.value(), context, allow_unload);
  if (!phase.ok()) return phase;
  if (auto checkpoint = load_store_checkpoint(store.value()); !checkpoint.ok()) {
    return fail(checkpoint.error());
  }
  if (auto origin = verify_boot_origin_unchanged(store.value()); !origin.ok()) {
    return fail(origin.error());
  }
  return phase;
}

// The driver package in the driver store, or none, found twice the same (Binding otherwise).
base::Result<std::optional<Package>, MigrationError> same_package_twice(
    const RemovalContext& context) {
  auto first = observe_driver_package(context);
  if (!first.ok()) return first;
  auto second = observe_driver_package(context);
  if (!second.ok()) return second;
  if (!(first.value() == second.value())) return fail(MigrationError::Binding);
  return first;
}

// A removal's first records in the store held for update: the journal moved to the removal's
// clean-up, the removal recorded under the namespace proof, (for a successor, every product
// service then disabled in the strict form), the package (or none) recorded for a retirement
// without a drain, then the retirement moved on as far as it goes.
base::Result<JournalPhase, migration::MigrationError> begin_in_held_store(
    const StoreReading& view, const RemovalContext& context, bool successor) {
  auto found = same_package_twice(context);
  if (!found.ok()) return fail(found.error());
  auto store = open_install_store();
  if (!store.ok()) return fail(store.error());
  if (auto settled = settle_store_after_crash(store.value()); !settled.ok()) {
    return fail(settled.error());
  }
  ProtectedInstallStore& held = store.value();
  if (held.installation() != view.installation || !(held.slots().ledger.tail == view.current)) {
    return fail(MigrationError::plain(Variant::PendingOperation));
  }
  const Journal current = held.slots().ledger.tail;
  auto start = plan_removal_journal_start(current, true);
  if (!start.ok()) return fail(start.error());
  if (start.value()) {
    if (auto moved = check_journal_successor(held, current, *start.value()); !moved.ok()) {
      return fail(moved.error());
    }
  }
  // The removal is recorded in the boot it runs in: a journal of an earlier boot is carried
  // over first, unchanged but for its boot.
  auto binding = snapshot_removal_binding(context);
  if (!binding.ok()) return fail(binding.error());
  const Journal started = held.slots().ledger.tail;
  if (started.boot != binding->boot) {
    auto carried = next_journal_record(started, JournalPhase::clean_gen2);
    if (!carried.ok()) return fail(carried.error());
    carried->boot = binding->boot;
    if (auto moved = check_journal_successor(held, started, carried.value()); !moved.ok()) {
      return fail(moved.error());
    }
  }
  if (auto recorded = record_removal_intent(held, compute_recovery_namespace_proof(), 0);
      !recorded.ok()) {
    return fail(recorded.error());
  }
  if (successor) {
    const Package* package = found.value() ? &*found.value() : nullptr;
    if (auto disabled = disable_product_services(context, package, true); !disabled.ok()) {
      return fail(disabled.error());
    }
  }
  auto again = same_package_twice(context);
  if (!again.ok()) return fail(again.error());
  if (!(again.value() == found.value())) return fail(MigrationError::Binding);
  auto same_boot = snapshot_removal_binding(context);
  if (!same_boot.ok()) return fail(same_boot.error());
  if (!(same_boot.value() == binding.value())) return fail(MigrationError::Binding);
  const DriverRemovalObservation observed{found.value(), binding->installation,
                                          binding->candidate, binding->boot};
  if (auto recorded = record_pre_driver_retirement(held, observed); !recorded.ok()) {
    return fail(recorded.error());
  }
  auto last = same_package_twice(context);
  if (!last.ok()) return fail(last.error());
  if (!(last.value() == found.value())) return fail(MigrationError::Binding);
  auto phase = advance_driver_retirement(held, context, false);
  if (!phase.ok()) return phase;
  if (auto checkpoint = load_store_checkpoint(held); !checkpoint.ok()) {
    return fail(checkpoint.error());
  }
  return phase;
}

// What the anchor view decides: the run's outcome, or (the public origin past a refused
// successor check) the view to drain the driver from.
struct AnchorViewDecision {
  std::optional<base::Result<JournalPhase, migration::MigrationError>> outcome;
  std::optional<StoreReading> drain_from;
};

AnchorViewDecision decided(base::Result<JournalPhase, migration::MigrationError> outcome) {
  return AnchorViewDecision{std::move(outcome), std::nullopt};
}

// A store that does not open fully, read through its anchor and ledger.
AnchorViewDecision removal_from_anchor_view(const RemovalOrigin& origin, bool public_flag) {
  auto reading = read_settled_install_store();
  if (!reading.ok()) return decided(fail(reading.error()));
  auto current = read_public_boot_origin();
  if (!current.ok()) return decided(fail(current.error()));
  // A removal already under way goes on from what it recorded, as after a restart.
  if (current->removal) return decided(continue_public_removal(origin, public_flag));
  if (current->phase == JournalPhase::committed) {
    return decided(fail(migration::MigrationError::Untrusted));
  }
  {
    auto manager = open_service_manager();
    if (!manager.ok()) return decided(fail(manager.error()));
    auto driver = probe_service_exists(manager.value(), kDriverServiceName);
    if (!driver.ok()) return decided(fail(driver.error()));
    if (!driver.value()) return decided(begin_public_removal(reading.value(), origin));
  }
  auto checked = successor_driver_unloaded_check(reading.value(), origin, 0);
  if (!checked.ok()) return decided(fail(checked.error()));
  if (const auto* phase = std::get_if<JournalPhase>(&checked.value())) return decided(*phase);
  const SuccessorRefusal& refused = std::get<SuccessorRefusal>(checked.value());
  // An installer leaves a driver still loaded for a restart, with its services disabled.
  if (origin.tag == kInstallerRemovalOrigin) {
    if (!refused.restart) return decided(fail(refused.error));
    return decided(successor_restart_outcome(reading.value(), origin, 1));
  }
  // The public origin drains the driver still there, as from the full store; the refusal was
  // only the check's, so its detail is not the run's.
  set_current_failure_detail("");
  if (auto closed =
          close_client_before_removal(origin.tag, public_flag, std::chrono::steady_clock::now());
      !closed.ok()) {
    return decided(fail(closed.error()));
  }
  return AnchorViewDecision{std::nullopt, std::move(reading).value()};
}

}  // namespace

base::Result<JournalPhase, migration::MigrationError> run_removal_engine(const RemovalOrigin& origin,
                                                                        bool public_flag) {
  if (origin.tag > kInstallerRemovalOrigin ||
      (origin.tag == kInstallerRemovalOrigin && public_flag)) {
    return fail(migration::MigrationError::Binding);
  }
  auto own = open_removal_caller(origin.tag);
  if (!own.ok()) return fail(own.error());
  if (origin.tag == kInstallerRemovalOrigin) {
    auto manager = open_service_manager();
    if (!manager.ok()) return fail(manager.error());
    if (auto cleared = refuse_admission_reclaim_successor(manager.value()); !cleared.ok()) {
      return fail(cleared.error());
    }
  }
  std::optional<RemovalStoreView> view;
  if (auto opened = open_protected_install_store(); opened.ok()) {
    view = RemovalStoreView::of_full_store(std::move(opened).value());
    if (auto closed =
            close_client_before_removal(origin.tag, public_flag, std::chrono::steady_clock::now());
        !closed.ok()) {
      return fail(closed.error());
    }
    // An installer takes over only an installation that a removal has already sealed.
    if (origin.tag == kInstallerRemovalOrigin) {
      set_current_failure_detail("successor_worker_refused");
      return fail(migration::MigrationError::Binding);
    }
  } else {
    auto decision = removal_from_anchor_view(origin, public_flag);
    if (decision.outcome) return std::move(*decision.outcome);
    view = RemovalStoreView::of_anchor(std::move(*decision.drain_from));
  }
  if (auto origin_digest = check_removal_origin_digest(origin, view->release);
      !origin_digest.ok()) {
    return fail(origin_digest.error());
  }
  auto prepared = prepare_store_removal(*view);
  if (!prepared.ok()) return fail(prepared.error());
  RemovalPreparationState& state = *prepared->state;
  if (auto drained = drain_through_recovery_service(origin, own.value(), *view, state);
      !drained.ok()) {
    return fail(drained.error());
  }
  if (auto verified = verify_after_drain(state, *view); !verified.ok()) {
    return fail(verified.error());
  }
  if (auto restored = restore_removal_privilege(*state.privilege); !restored.ok()) {
    return fail(restored.error());
  }
  prepared->state.reset();
  return continue_public_removal(origin, public_flag);
}

RemovalStoreView RemovalStoreView::of_full_store(ProtectedStoreSnapshot store) {
  RemovalStoreView view;
  view.installation = store.installation();
  view.transaction = store.binding().transaction;
  view.release = store.binding().candidate;
  view.full.emplace(std::move(store));
  return view;
}

RemovalStoreView RemovalStoreView::of_anchor(StoreReading reading) {
  RemovalStoreView view;
  view.installation = reading.installation;
  view.transaction = reading.current.transaction;
  view.release = reading.current.candidate;
  view.anchor.emplace(std::move(reading));
  return view;
}

base::Result<void, migration::MigrationError> recheck_removal_store(const RemovalStoreView& view) {
  if (view.anchor) return recheck_store_reading(*view.anchor);
  if (view.full) return verify_store_file_identities(*view.full);
  return fail(MigrationError::Persistence);
}

base::Result<RemovalPreparation, migration::MigrationError> prepare_store_removal(
    const RemovalStoreView& view) {
  // The store must still be the one the removal began from.
  if (auto same = recheck_removal_store(view); !same.ok()) return fail(same.error());
  auto record = read_installed_install_record(view.release);
  if (!record.ok()) return fail(record.error());
  if (auto locked = acquire_route_transition_lock(record->file.handle()); !locked.ok()) {
    return fail(locked.error());
  }
  auto boundary = open_gen2_boundary_directory();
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
  if (!driver.value()) return fail(migration::MigrationError::Evidence);
  prepared->service_manager.emplace(std::move(manager.value()));
  return RemovalPreparation{std::move(prepared)};
}

base::Result<JournalPhase, migration::MigrationError> continue_public_removal(
    const RemovalOrigin& origin, bool public_flag) {
  if (origin.tag > kInstallerRemovalOrigin) return fail(migration::MigrationError::Binding);
  auto own = open_removal_caller(origin.tag);
  if (!own.ok()) return fail(own.error());
  auto view = read_settled_install_store();
  if (!view.ok()) return fail(view.error());
  if (auto checked = check_removal_origin_digest(origin, view->current.candidate); !checked.ok()) {
    return fail(checked.error());
  }
  auto context = open_removal_context_checked(view.value(), origin);
  if (!context.ok()) return fail(context.error());
  base::Result<JournalPhase, migration::MigrationError> outcome =
      advance_in_held_store(view.value(), context.value(), public_flag);
  // A report never says "removed" while the removal still holds the privilege it enabled.
  if (auto restored = restore_removal_privilege(*context->privilege); !restored.ok()) {
    return fail(restored.error());
  }
  return outcome;
}

base::Result<JournalPhase, migration::MigrationError> begin_public_removal(
    const StoreReading& view, const RemovalOrigin& origin) {
  if (view.current.phase == JournalPhase::committed || view.current.removal) {
    return fail(migration::MigrationError::Binding);
  }
  auto context = open_removal_context(view, origin);
  if (!context.ok()) return fail(context.error());
  auto outcome = begin_in_held_store(view, context.value(), false);
  if (auto restored = restore_removal_privilege(*context->privilege); !restored.ok()) {
    return fail(restored.error());
  }
  return outcome;
}

base::Result<JournalPhase, migration::MigrationError> begin_successor_retirement(
    const StoreReading& view, const RemovalContext& context) {
  if (view.current.phase == JournalPhase::committed || view.current.removal) {
    return fail(migration::MigrationError::Binding);
  }
  return begin_in_held_store(view, context, true);
}

}  // namespace quorvan::migration
