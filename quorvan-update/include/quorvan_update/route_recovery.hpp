#pragma once

// Starting a stopped Gen2 route service again: only on an intact installation (its store, its
// record and the route service program on disk as recorded), under the route transition lock,
// while no install, resume or recovery work runs, and only when the service is still registered
// as installed with the installed restart policy. Anything else is left alone and reported.

#include <cstdint>

#include "base/result.hpp"
#include "platform/model/service_api.hpp"
#include "quorvan_migration/migration_error.hpp"

namespace quorvan::quorvan_update {

// Success also when there was nothing to do; it opens all it needs and closes it again.
base::Result<void, migration::MigrationError> recover_gen2_route();

// Starts the route service when it is stopped with no process and its failure actions are the
// installed restart policy with the non-crash flag set (PendingOperation otherwise, Evidence for
// actions that cannot be read or hold other types); a start that finds it running is success.
base::Result<void, migration::MigrationError> start_route_if_stopped(
    const platform::ServiceStatusProcess& status, const platform::ServiceHandle& route);

}  // namespace quorvan::quorvan_update
