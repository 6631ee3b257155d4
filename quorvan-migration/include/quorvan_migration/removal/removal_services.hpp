#pragma once

// Before the driver can be drained the route service is stopped and kept from restarting, and
// the Protection Recovery service runs once with "remove-protection" to its end. Every wait is
// bounded (the route's stop about a minute per phase, the recovery run 150 seconds) and ends in
// PendingOperation with a detail the removal report shows as "pending"; status changes are
// awaited on the service manager's notification, rounds of at most 25 ms apart.

#include <string_view>

#include "base/result.hpp"
#include "platform/model/service_api.hpp"
#include "quorvan_migration/recovery/boot_witness.hpp"
#include "quorvan_migration/migration_error.hpp"
#include "quorvan_migration/store/store_snapshot.hpp"

namespace quorvan::migration {

inline constexpr std::string_view kRemoveProtectionArgument = "remove-protection";

// Holds the route service's automatic restart, then stops it: a service already stopped cleanly
// (exit code 0 or 1077) is left alone; one stopped with an error exit code is watched until the
// service manager would have restarted it, and stopped again when it did. A stop is done only
// once the process the service ran in has ended (at most another minute), as the driver admits
// the recovery tool only then. Time running out is PendingOperation with the detail "route_stop_pending"; a refused stop control other than 1061
// or 1062 is Native "ControlService.route_before_recovery"; a failed status query Native
// "QueryServiceStatusEx.public_removal".
base::Result<void, MigrationError> stop_route_service_before_recovery(
    const platform::ScManagerHandle& manager, const platform::ServiceHandle& route);

// After a stop with an error exit code: whether the service manager started the route service
// again within about 62 seconds (`changed`, with the status it showed) or it stayed stopped.
struct RouteSettled {
  bool changed = false;
  platform::ServiceStatusProcess status{};
};
base::Result<RouteSettled, MigrationError> wait_route_service_settled(
    const platform::ServiceHandle& route);

// With the boot witness still valid and the recovery service stopped with no process (busy:
// "recovery_drain_running"), starts it with the one argument "remove-protection" and waits up
// to 150 seconds for it to stop. Its answer that the drain still runs (1066 with code 25) and
// time running out are PendingOperation "recovery_drain_running"; any other exit ends the step,
// and the ledger tells what the service did. When the service was not started and `rearm` is
// set, the route service's restart is put back.
base::Result<void, MigrationError> start_recovery_service_for_removal(
    const platform::ServiceHandle& recovery, bool rearm, const BootWitness& witness);

// Puts the route service's restart policy back for the store given (or reports why it could
// not), as one line {"route_restart_hold": {...}} on the standard error.
void rearm_route_restart(const base::Result<ProtectedStoreSnapshot, MigrationError>& store);

// Holds the route service's restart policy; a failure is reported as one line
// {"route_restart_hold": {"held": false, "error": ...}} on the standard error, and the caller
// goes on.
bool route_restart_hold(const platform::ScManagerHandle& manager);

}  // namespace quorvan::migration
