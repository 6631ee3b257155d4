#pragma once

// The driver checks a removal runs when the store no longer opens fully and records no removal
// while the driver service is still registered: whether the driver is already gone from the
// kernel and the filtering platform, so that the retirement may begin at once. Each check that
// fails leaves its refusal detail for the removal report.

#include <cstdint>
#include <string_view>
#include <variant>

#include "base/result.hpp"
#include "quorvan_migration/removal/removal_context.hpp"
#include "quorvan_migration/records/store_records.hpp"
#include "quorvan_migration/store/store_snapshot.hpp"

namespace quorvan::migration {

// The driver is still there: `error` as the check found it (its detail is set), and whether
// what stands in the way goes with a restart (the driver loaded or its service running).
struct SuccessorRefusal {
  MigrationError error;
  bool restart = false;
};
using SuccessorCheck = std::variant<JournalPhase, SuccessorRefusal>;

// The admission reclaim a successor retirement waits for: the boot witness still valid
// ("successor_admission_reclaim_boot"), then the reclaim service's run for the removal's
// installation, candidate and boot; its failure carries the failing step's detail.
base::Result<void, MigrationError> request_successor_admission_reclaim(
    const RemovalContext& context);

// The check for an unloaded driver of a store that records no removal: the removal context
// opened (its failure has the detail "successor_unloaded_open"), no product module loaded, the
// product's filtering roots absent (`mode` 0: every namespace generation, 1: the persistent
// roots; any other value Binding), the product package in the driver store, the driver service
// registered as its driver on demand or disabled and stopped without a process, and the
// modules looked at again; then the admission reclaim and the retirement. A store already
// committed or recording a removal is Binding ("successor_unloaded_retirement"). The refusals
// of the driver checks come back as a SuccessorRefusal; everything else is an error.
base::Result<SuccessorCheck, MigrationError> successor_driver_unloaded_check(
    const StoreReading& view, const RemovalOrigin& origin, std::uint8_t mode);

// What the check of a still-loaded driver found: every present product service was already
// disabled, and whether the driver's persistent admission objects are there.
struct LoadedDriverFacts {
  bool already_disabled = false;
  bool admission_present = false;
};

// The check for a loaded driver, on the opened removal context: exactly the product's module
// loaded ("successor_driver_loaded_module_path"), the persistent filtering roots looked at
// ("..._persistent_roots"), the product package in the driver store ("..._package"), the driver
// service registered as its driver on demand or disabled and running without a process
// ("..._driver_state"), each present product service registered disabled or as installed and,
// but for the updater and the driver, stopped without a process ("..._services"), those not yet
// disabled disabled and proved so ("..._partial"), then the context ("..._recheck") and the
// store, which must still read as `view` ("..._anchor"), again. Each failure leaves its detail.
base::Result<LoadedDriverFacts, MigrationError> successor_driver_loaded_check(
    const RemovalContext& context, const StoreReading& view);

// An installer's successor finding the driver still loaded: with `mode` 1 on a store that
// records no committed install and no retirement ("successor_driver_loaded_refused", Binding
// otherwise), the removal context opened ("successor_driver_loaded_open"), the loaded-driver
// check, the privilege put back ("successor_driver_loaded_restore"); then a restart is what
// remains: await_restart, with the detail "successor_restart_pending" when everything was
// already disabled, else "successor_driver_loaded_restart_admission" when admission objects
// are there, else "successor_driver_loaded_restart". Nothing is written to the journal.
base::Result<JournalPhase, MigrationError> successor_restart_outcome(const StoreReading& view,
                                                                     const RemovalOrigin& origin,
                                                                     std::uint8_t mode);

}  // namespace quorvan::migration
