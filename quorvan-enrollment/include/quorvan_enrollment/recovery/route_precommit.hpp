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

#include "quorvan_migration/store/install_journal.hpp"

#include "base/result.hpp"
#include "quorvan_enrollment/recovery/runtime_completion.hpp"
#include "quorvan_migration/plan/install_context.hpp"
#include "quorvan_migration/operations/native_precommit.hpp"
#include "quorvan_migration/operations/precommit_lease.hpp"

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
// installation and the recovery program's image.
base::Result<migration::NativePrecommitRecord, MigrationError> verify_precommit_observation(
    std::span<const std::uint8_t> reply, const migration::Id16& installation,
    const PolicyImage& image);

// What a continuation holds of its precommit run from the first verify step that needs it to its
// close: the open lease (the run's pipe, its lease file and the proved route service) and the
// driver's record of the exchange's first sample.
struct PrecommitResult {
  migration::PrecommitLease lease;
  migration::NativePrecommitRecord record;
};

// The exchange: the run started and proved (`start_route_precommit`), then its first sample.
// A failed sample ends the run: the lease is dropped, so the service loses its pipe and stops.
base::Result<PrecommitResult, MigrationError> run_precommit_exchange(
    migration::InstallContext& context);

// The installed pair as the running precommit run reports it through one more sample: the
// driver's record with the handoff its descriptor names (digest and generation) and the journal
// observation built from it. `pair` sets the observation's pair flag. Busy or sealed store:
// Persistence; the sample's errors pass through.
struct InstalledPairObservation {
  migration::PairObservation observation;
  migration::NativePrecommitRecord record;
  migration::Digest32 handoff_digest{};
  std::uint32_t handoff_generation = 0;
};
base::Result<InstalledPairObservation, MigrationError> observe_installed_pair(
    migration::InstallContext& context, PrecommitResult& precommit, bool pair);

// The journal's view of a driver record: form 1, the record's ids, marks, window and
// acknowledged binding, the boot the driver carries, the five check flags and the pair flag.
migration::PairObservation pair_observation_of(const migration::NativePrecommitRecord& record,
                                               bool pair);
// The handoff descriptor's digest: the SHA-256 of the ids and boot that bind the handoff (the
// record's binding and second ids, the acknowledged binding's scope, the boot the driver
// carries). Its generation is the driver's slot window.
migration::Digest32 handoff_descriptor_digest(const migration::NativePrecommitRecord& record);

// The run's end: the end request, the acknowledgement and the service's exit
// (`finish_route_precommit`).
base::Result<void, MigrationError> await_precommit_run_exit(PrecommitResult precommit);

}  // namespace quorvan::quorvan_enrollment
