#pragma once

// The driver retirement steps of a removal: each takes the current journal record and what the
// caller observed, and returns the successor that moves the retirement one stage on (the caller
// appends it through the journal's successor check). They read only their arguments.

#include <optional>
#include <string>

#include "base/result.hpp"
#include "quorvan_migration/store/install_store.hpp"
#include "quorvan_migration/records/store_records.hpp"

namespace quorvan::migration {

using JournalResult = base::Result<Journal, MigrationError>;

JournalResult record_drained_driver_package(const Journal& current, const Package& package,
                                            const Id16& boot, bool allow_unload);
JournalResult record_await_driver_unload(const Journal& current);
JournalResult record_disable_needs_restart(const Journal& current, const Id16& boot);
JournalResult record_await_driver_restart(const Journal& current);
JournalResult record_driver_unload_observed(const Journal& current, const Id16& boot,
                                            std::uint32_t waited_ms);
JournalResult record_retirement_restart_observed(const Journal& current, const Id16& boot);
JournalResult carry_retirement_over_restart(const Journal& current, const Id16& boot);
JournalResult record_uninstall_pending(const Journal& current);
JournalResult record_uninstall_returned(const Journal& current, const NativeResult& result);
JournalResult record_await_package_restart(const Journal& current);
JournalResult record_package_after_restart(const Journal& current, const Package& package);
JournalResult record_retirement_complete(const Journal& current);

// Puts the changed retirement into the planned successor, re-records the intent in the
// successor, and checks it against the current record.
JournalResult finish_retirement_successor(const Journal& current, Journal planned,
                                          const Retirement& changed);

bool driver_unload_may_begin(const Journal& current);

// The calling thread's driver-unload diagnostic and latest failure detail, which the removal
// report shows; taking the diagnostic empties it.
struct DriverUnloadDiagnostic {
  bool attempted = false;
  std::string outcome;
  std::uint32_t waited_ms = 0;
};
void set_driver_unload_diagnostic(bool attempted, std::string outcome, std::uint32_t waited_ms);
std::optional<DriverUnloadDiagnostic> take_driver_unload_diagnostic();
const std::string& current_failure_detail();
void set_current_failure_detail(std::string detail);

}  // namespace quorvan::migration
