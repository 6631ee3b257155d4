#pragma once

// How a precommit run of the route service ended: the wait for its stop, the decoding of its
// exit codes, and the failure record (stage, code) left on the calling thread for the Install
// Resume service to report.

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/result.hpp"
#include "platform/model/service_api.hpp"
#include "quorvan_migration/migration_error.hpp"

namespace quorvan::migration {

// Stage numbers of the route precommit run that the installing side writes itself.
inline constexpr std::uint32_t kStageOnly = 32;          // route_precommit_stage_only
inline constexpr std::uint32_t kStageWin32Exit = 33;     // route_precommit_win32_exit
inline constexpr std::uint32_t kStageStopTimeout = 34;   // route_precommit_stop_timeout
inline constexpr std::uint32_t kStageLeaseConnect = 35;  // route_precommit_lease_connect
inline constexpr std::uint32_t kStageLeaseRecheck = 36;  // route_precommit_lease_recheck
inline constexpr std::uint32_t kStageSampleIo = 37;      // route_precommit_sample_io
inline constexpr std::uint32_t kStageFinish = 38;        // route_precommit_finish

inline constexpr std::chrono::seconds kServiceStopWait{10};

// The thread's current-failure cell: written by the precommit operations, taken by the Install
// Resume service when it reports its stop.
struct CurrentFailure {
  std::uint32_t state = 0;  // 0 empty, 1 set
  std::uint32_t kind = 0;   // the stage
  std::uint32_t code = 0;   // a 16-bit detail
  friend bool operator==(const CurrentFailure&, const CurrentFailure&) = default;
};
CurrentFailure& current_failure_code();
void record_precommit_failure(std::uint32_t stage, std::uint32_t code);

// The 16-bit code of an error: a Native error's Windows code (low half), else 0xE000 plus the
// variant's index.
std::uint32_t migration_error_code(const MigrationError& error);

struct DecodedExit {
  bool clean = true;
  std::uint32_t stage = 0;
  std::uint32_t code = 0;
  friend bool operator==(const DecodedExit&, const DecodedExit&) = default;
};
DecodedExit decode_route_service_exit(std::uint32_t win32_exit, std::uint32_t specific_exit);

// Stopped (with the status), not stopped within 10 seconds (empty), or Evidence when the status
// cannot be queried.
base::Result<std::optional<platform::ServiceStatusProcess>, MigrationError> await_service_stop(
    const platform::ServiceHandle& service,
    std::chrono::milliseconds wait =
        std::chrono::duration_cast<std::chrono::milliseconds>(kServiceStopWait));

// After a failed start (its reservation already dropped, so the run lost its pipe): awaits the
// stop, records the stage and always answers PendingOperation.
MigrationError settle_failed_precommit_start(const platform::ServiceHandle& service,
                                             const MigrationError& exchange_error);
// After the finish exchange: awaits the route service's stop and settles the run; an error of
// the exchange always wins, the exit decides the record.
base::Result<void, MigrationError> settle_precommit_finish(
    const base::Result<void, MigrationError>& exchange);

}  // namespace quorvan::migration
