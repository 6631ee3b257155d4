#pragma once

// Brings a continued install or removal into the running boot: the record to go on with, given
// the boot id the boot witness reads now.

#include "base/result.hpp"
#include "quorvan_migration/records/store_records.hpp"

namespace quorvan::migration {

inline constexpr std::string_view kNativeBootProducerAbsent =
    "public_removal_requires_native_boot_producer";

// The record to continue with: a successor (which the caller appends through the journal's
// successor check) or the current record unchanged.
base::Result<Journal, MigrationError> plan_resumed_journal(const Journal& current,
                                                           const Id16& running_boot);

base::Result<Journal, MigrationError> plan_journal_after_boot_change(const Journal& current,
                                                                     const Id16& running_boot);

}  // namespace quorvan::migration
