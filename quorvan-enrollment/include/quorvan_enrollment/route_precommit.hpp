#pragma once

// The installing program's three operations of a precommit run of the route service: the start
// (the service started with the lease's arguments, its process proved over the lease's pipe and
// the lease's digest answered), a sample of the driver's record and the installation policy the
// running service holds, checked against the installation and the route service image of the
// verified install record, and the finish (the end
// request acknowledged, the pipe closed and the service's exit judged). A failed step leaves its
// stage on the calling thread (`migration::current_failure_code`).

#include <cstdint>
#include <span>

#include "base/result.hpp"
#include "quorvan_enrollment/runtime_completion.hpp"
#include "quorvan_migration/install_context.hpp"
#include "quorvan_migration/native_precommit.hpp"
#include "quorvan_migration/precommit_lease.hpp"

namespace quorvan::quorvan_enrollment {

using migration::MigrationError;

// Persistence for a busy or sealed store, Binding out of the three verify phases, the context's
// and the driver files' errors, PendingOperation while either runtime service is not stopped,
// Native "StartServiceW.precommit" when the start is refused; any failure after the start is
// PendingOperation with its stage recorded.
base::Result<migration::PrecommitLease, MigrationError> start_route_precommit(
    migration::InstallContext& context);

// One sample (at most 32 per run): the parsed native record of a reply that the recovery
// program's installation policy accepts.
base::Result<migration::NativePrecommitRecord, MigrationError> sample_route_precommit(
    migration::ProtectedInstallStore& store, migration::PrecommitLease& lease);

// The end request, its one-byte acknowledgement (Evidence unless exactly 0x00), then the route
// service's stop and exit.
base::Result<void, MigrationError> finish_route_precommit(migration::PrecommitLease lease);

// A sample reply: at most 4,096 bytes of one `Observation` of schema 1 (Evidence otherwise), its
// sample read as the driver's record (the reader's error), its policy checked for the
// installation and the route service image.
base::Result<migration::NativePrecommitRecord, MigrationError> verify_precommit_observation(
    std::span<const std::uint8_t> reply, const migration::Id16& installation,
    const PolicyImage& image);

}  // namespace quorvan::quorvan_enrollment
