/*
 * Starts the installed route service again when it is found stopped, after checking that the
 * installation is intact and that no other service work is under way. recover_gen2_route goes from
 * the protected store to the install record, and from there to the program file, whose name, size
 * and digest have to match the record. The service checks follow, and start_route_if_stopped makes
 * the final decision. The first failure ends the run with its error, and starting the service is
 * the last step.
 */
#include "quorvan_update/route_recovery.hpp"

#include <chrono>
#include <string_view>
#include <utility>

#include "platform/files/file_digest.hpp"
#include "platform/files/protected_files.hpp"
#include "platform/model/service_security.hpp"
#include "quorvan_migration/operations/driver_install.hpp"
#include "quorvan_migration/plan/install_context.hpp"
#include "quorvan_migration/operations/service_install.hpp"
#include "quorvan_migration/store/store_snapshot.hpp"

namespace quorvan::quorvan_update {
namespace {

using migration::MigrationError;
using platform::ServiceApi;
namespace svc = platform::service;
namespace rights = platform::service_rights;
using Variant = MigrationError::Variant;

// Has to equal the name of the first member in the install record; recover_gen2_route does not
// search the other members for it.
constexpr std::string_view kRouteProgram = "QuorvanGen2RouteService.exe";

base::Result<void, MigrationError> pending() {
  return base::fail(MigrationError::plain(Variant::PendingOperation));
}

base::Result<platform::ServiceStatusProcess, MigrationError> status_of(
    const platform::ServiceHandle& service) {
  auto status = ServiceApi::query_status(service);
  if (!status.ok()) {
    return base::fail(MigrationError::native("QueryServiceStatusEx.public_driver", status.error().code));
  }
  return status.value();
}

// Install, resume or recovery work runs while either service is not at rest.
base::Result<void, MigrationError> require_at_rest(const platform::ServiceHandle& service) {
  auto status = status_of(service);
  if (!status.ok()) return base::fail(status.error());
  // Both conditions have to hold: a service that is still starting or stopping, or that still
  // reports a process, counts as busy and gives PendingOperation.
  if (status->status.current_state != svc::kStopped || status->process_id != 0) return pending();
  return {};
}

base::Result<void, MigrationError> check_services_and_recover_route(
    const migration::ProtectedStoreSnapshot& store) {
  auto manager = migration::open_service_manager();
  if (!manager.ok()) return base::fail(manager.error());
  // The start right is requested here because this handle is later passed to ServiceApi::start.
  // The recovery service below is merely inspected, so no extra right is asked for it.
  auto route = migration::open_verified_runtime_service(manager.value(), migration::kRouteServiceKind,
                                                        svc::kAutoStart, svc::kSidTypeRestricted,
                                                        rights::kStart);
  if (!route.ok()) return base::fail(route.error());
  auto resume = migration::verify_install_resume_service(manager.value(), svc::kAutoStart, true);
  if (!resume.ok()) return base::fail(resume.error());
  auto recovery = migration::open_verified_runtime_service(
      manager.value(), migration::kRecoveryServiceKind, svc::kDemandStart,
      svc::kSidTypeRestricted, 0);
  if (!recovery.ok()) return base::fail(recovery.error());
  if (auto rest = require_at_rest(resume.value()); !rest.ok()) return rest;
  if (auto rest = require_at_rest(recovery.value()); !rest.ok()) return rest;
  // Compared again after the service checks, because the store was opened well before them and its
  // files may have been replaced since.
  if (auto same = migration::verify_store_file_identities(store); !same.ok()) return same;
  // Read last, so that the decision to start rests on a state taken after the other checks and not
  // before them.
  auto status = status_of(route.value());
  if (!status.ok()) return base::fail(status.error());
  return start_route_if_stopped(status.value(), route.value());
}

}  // namespace

// Expects a recent status of the same service and a handle that carries the start right. Success
// means that nothing was left to do or that the start was accepted; it does not wait for the
// service to reach the running state.
base::Result<void, MigrationError> start_route_if_stopped(
    const platform::ServiceStatusProcess& status, const platform::ServiceHandle& route) {
  // A service that is running or changing state is left alone and counts as success, the opposite
  // of require_at_rest, where the same state means pending work.
  if (status.status.current_state != svc::kStopped || status.process_id != 0) return {};
  auto actions = migration::read_failure_actions(route, true);
  if (!actions.ok()) return base::fail(actions.error());
  // The restart actions and the flag queried below have to be in place before the service is
  // started. If either is not, the setup is treated as unfinished and PendingOperation is
  // returned.
  if (actions->action_class != migration::FailureActionsClass::product_restart) return pending();
  auto flag = migration::query_failure_actions_flag(route);
  if (!flag.ok()) return base::fail(flag.error());
  if (!flag.value()) return pending();
  auto started = ServiceApi::start(route);
  // Something else may start the service between the status query and this call, and that is the
  // wanted outcome too.
  if (started.ok() || started.error().code == platform::win32::kServiceAlreadyRunning) return {};
  return base::fail(MigrationError::native("StartServiceW.recover_route", started.error().code));
}

base::Result<void, MigrationError> recover_gen2_route() {
  auto store = migration::open_protected_install_store();
  if (!store.ok()) return base::fail(store.error());
  auto record = migration::read_installed_install_record(store->binding().candidate);
  if (!record.ok()) return base::fail(record.error());
  const auto& members = record->release.members;
  // The empty test has to come first, as front() on an empty container is undefined.
  if (members.empty() || members.front().name != kRouteProgram) {
    return base::fail(MigrationError::Binding);
  }
  const migration::Member& program = members.front();
  auto boundary = migration::open_gen2_boundary_directory();
  if (!boundary.ok()) return base::fail(boundary.error());
  auto file = boundary->open_file(program.name, false);
  if (!file.ok()) return base::fail(MigrationError(file.error()));
  auto size = file->checked_size();
  if (!size.ok()) return base::fail(MigrationError(size.error()));
  // The cheap size comparison spares hashing a file that cannot match.
  if (size.value() != program.bytes) return base::fail(MigrationError::Binding);
  // held points at program, which lives inside record, so record has to stay alive and unchanged
  // as long as held is used.
  const migration::HeldMember held{&program, std::move(file.value())};
  // Hashes the open file and not its path, so the digest belongs to the same file whose size was
  // checked, even if the name is pointed elsewhere meanwhile.
  auto digest = platform::sha256_of_open_file(held.file);
  if (!digest.ok()) return base::fail(MigrationError(digest.error()));
  if (digest.value() != program.sha256) return base::fail(MigrationError::Binding);
  if (auto same = migration::recheck_held_member(boundary.value(), held); !same.ok()) return same;
  // One attempt: the installing and removing programs that hold it own the route service now.
  if (auto locked = migration::acquire_route_transition_lock(record->file.handle(),
                                                             std::chrono::milliseconds(0));
      !locked.ok()) {
    return base::fail(locked.error());
  }
  return check_services_and_recover_route(store.value());
}

}  // namespace quorvan::quorvan_update
