#pragma once

// The diagnostic page of one routed application's scope: the scope the requester's account
// session owns, the driver's page of its native log read under a native observation permit,
// the records of that scope in the driver's order, and the scope's own service events.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "api_types/pipe/gen2_diagnostic_page.hpp"
#include "api_types/pipe/gen2_pipe.hpp"
#include "base/result.hpp"
#include "driver/native_records.hpp"
#include "v1_client_service/native_diagnostic_record.hpp"
#include "v1_gen2_control/io_error.hpp"
#include "v1_gen2_control/native_dispatcher.hpp"
#include "v1_gen2_control/native_queries.hpp"

namespace quorvan::v1_client_service {

class ScopeRegistry;  // scope_port.hpp
struct Gen2Scope;
struct LockedAccountSession;
class NativeObservationPermit;

inline constexpr std::chrono::seconds kDiagnosticStopGrace{120};
inline constexpr std::chrono::milliseconds kDiagnosticPermitWait{500};
inline constexpr std::chrono::seconds kDiagnosticNativeReadLimit{5};

// One page of the driver's diagnostic log as the service checked it.
struct NativeDiagnosticPage {
  driver::Id16 driver_epoch{};
  std::uint64_t oldest = 0;
  std::uint64_t newest = 0;
  std::uint64_t overwritten = 0;
  bool more = false;
  bool gap = false;
  bool saturated = false;
  std::uint64_t native_sample_ms = 0;
  std::vector<driver::DiagnosticEntry> records;  // in sequence order
};

// "EQT2" (mode 0) → "EQR2": at most `limit` (1 to 16) records after `after`. Any reply that
// does not echo the request, names another binding or breaks the page rules (the last 256
// records kept, records consecutive from max(oldest, after + 1), the flags) is
// native_redemption_error. Blocking.
base::Result<NativeDiagnosticPage, v1_gen2_control::IoError> read_native_diagnostic_page(
    v1_gen2_control::NativeDevice& device, std::uint64_t after, std::uint32_t limit,
    const v1_gen2_control::NativeClock& clock = v1_gen2_control::system_native_clock());

// The native read step: the read under `permit`, given back when the read ends. Blocking.
base::Result<NativeDiagnosticPage> run_native_diagnostic_read(NativeObservationPermit permit,
                                                              v1_gen2_control::NativeDevice& device,
                                                              std::uint64_t after,
                                                              std::uint32_t limit);

// The driver's snapshot of the scopes whose retirement has not finished draining, one page as
// the service checked it.
struct NativeDrainSnapshot {
  driver::Id16 driver_epoch{};
  std::uint64_t first = 0;  // the cursors of the snapshot's first and last slots (0 when none)
  std::uint64_t last = 0;
  std::uint32_t slots = 0;  // in the whole snapshot
  bool more = false;
  std::uint64_t native_sample_ms = 0;
  std::vector<driver::DiagnosticEntry> entries;  // in cursor order
};

// Every field a drain slot does not use is zero.
bool drain_slot_is_clean(const driver::DiagnosticEntry& entry);

// "EQT2" (mode 1) → "EQR2": at most `limit` (1 to 16) slots after the cursor `after` (at most
// 64), asked only of a driver whose status offers the snapshot (else an error of kind
// unsupported). Any reply that does not echo the request, names another binding or breaks the
// snapshot's rules is native_redemption_error. Blocking.
base::Result<NativeDrainSnapshot, v1_gen2_control::IoError> read_native_drain_snapshot(
    v1_gen2_control::NativeDevice& device, std::uint64_t after, std::uint32_t limit,
    const v1_gen2_control::NativeClock& clock = v1_gen2_control::system_native_clock());

// How far the driver's drain of one scope has come, from its slot in the snapshot.
struct ScopeDrainSample {
  std::chrono::milliseconds step_age{0};
  std::optional<std::chrono::milliseconds> fence_age;  // none when the slot has no fence time
  std::uint32_t step = 0;
  std::uint32_t pending_tcp = 0;
  std::uint32_t pending_udp = 0;  // endpoints, flows and packets, saturating
  std::uint16_t detail_high = 0;
  bool detail_bit9 = false;
  std::uint8_t detail_low = 0;
};
// The sample of `scope`'s slot, searched for over at most five pages of 16; none when the scope
// has no slot there. A failed read is its error. Blocking.
base::Result<std::optional<ScopeDrainSample>, v1_gen2_control::IoError> sample_scope_drain(
    v1_gen2_control::NativeDevice& device, std::uint64_t scope,
    const v1_gen2_control::NativeClock& clock = v1_gen2_control::system_native_clock());

// The service's copy of a driver log record: the fields the driver's entry layout places.
NativeDiagnosticRecord decode_driver_diagnostic_record(const driver::DiagnosticEntry& entry);

// The first scope registered for `application` whose native scope number is `scope` and whose
// account session is `owner` (by identity); none otherwise.
std::shared_ptr<Gen2Scope> find_owned_diagnostic_scope(
    ScopeRegistry& controller, const std::array<std::uint8_t, 32>& application,
    std::uint64_t scope, const std::shared_ptr<LockedAccountSession>& owner);

// Its account live, and not asked to stop or asked less than 120 s before `now`.
bool scope_within_stop_grace(
    Gen2Scope& scope, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// The page of `request` for `scope` from the driver's page: "stale driver incarnation" when
// the request names another driver epoch; the records of the scope without the driver's work
// counters; the scope's service events after the request's cursor (its refusal as it is).
base::Result<api_types::V1Gen2DiagnosticPage> collect_gen2_diagnostic_page(
    const api_types::V1Gen2DiagnosticRequest& request, Gen2Scope& scope,
    const NativeDiagnosticPage& native,
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace quorvan::v1_client_service
