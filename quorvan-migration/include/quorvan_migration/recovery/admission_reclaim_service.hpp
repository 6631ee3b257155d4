#pragma once

// The Admission Reclaim service: the recovery tool started by the service manager as
// "QuorvanAdmissionReclaim" from its staged copy in the working folder. It proves it is that
// copy, reads and checks the request, checks that the driver is retired and not loaded, and then
// in one filtering transaction reads the driver's admission objects, deletes them only when every
// one of them has the admission layout (and belongs to the requested installation, or has no
// filters or contexts left), commits, and proves them gone in a second, read-only transaction.
// Whatever it finds goes into one result record in the working folder, and its stop code says
// whether that was written and whether it is a refusal.

#include <cstddef>

#include "base/result.hpp"
#include "platform/model/filter_engine.hpp"
#include "quorvan_migration/recovery/admission_reclaim.hpp"
#include "quorvan_migration/records/install_records.hpp"
#include "quorvan_migration/migration_error.hpp"

namespace quorvan::migration {

// The driver service is a disabled kernel driver that is stopped: the service manager's failures
// Native, another configuration Binding, a driver still running PendingOperation.
base::Result<void, MigrationError> verify_driver_service_retired();

// A filter tied to the admission objects is one the driver adds for a selection: key F(role, D)
// with D not zero, D again as its raw context, the admission provider and sublayer, the role's
// layer, callout and action, weight 15, persistent (the first two roles may also permit while
// their callout is unregistered; disabled and indexed are tolerated).
bool is_admission_filter(const platform::filtering::Filter& filter);

// The filtering part of a service run, on the machine's engine: `seen` is filled as it goes.
ReclaimOutcome reclaim_admission_objects(const Id16& installation, Observed& seen);

// One service run after it reported itself running: the start arguments (`argument_count` must
// be 1, the service name alone), the own image, the request, the candidate, the boot witness,
// the driver service and the loaded modules, then the reclaim.
ReclaimOutcome run_admission_reclaim_pass(std::size_t argument_count, Observed& seen);

// Writes the result record of `outcome` into the working folder and answers the stop code:
// (0, 0) written and not refused, (1066, 1) written and refused, (1066, 2) not written.
ReclaimStop write_admission_reclaim_result(const ReclaimOutcome& outcome, const Observed& seen);

// Serves the service until it has stopped; Native "StartServiceCtrlDispatcherW.admission_reclaim"
// when the process was not started by the service manager.
base::Result<void, MigrationError> run_admission_reclaim_dispatcher();

}  // namespace quorvan::migration
