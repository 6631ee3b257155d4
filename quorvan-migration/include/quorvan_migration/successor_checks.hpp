#pragma once

// The driver checks a removal runs when the store no longer opens fully and records no removal
// while the driver service is still registered: whether the driver is already gone from the
// kernel and the filtering platform, so that the retirement may begin at once. Each check that
// fails leaves its refusal detail for the removal report.

#include <cstdint>
#include <string_view>
#include <variant>

#include "base/result.hpp"
#include "quorvan_migration/removal_context.hpp"
#include "quorvan_migration/store_records.hpp"
#include "quorvan_migration/store_snapshot.hpp"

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

}  // namespace quorvan::migration
