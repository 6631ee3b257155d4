#pragma once

// The lifecycle bookkeeping of the development mode: which start leases were issued, which may
// still be consumed, and which start intents a stop has cut. Generations are readings of the
// connection-intent counter, so a late or repeated command can never start a route that a newer
// stop has already cancelled. Every operation runs under its owner's lifecycle lock.

#include <cstdint>
#include <optional>

#include "api_types/status/start_lease.hpp"
#include "base/result.hpp"

namespace quorvan::v1_client_service {

struct V1LifecycleRecord {
  bool started = false;
  std::uint64_t started_seq = 0;
  bool pending_intent = false;
  std::uint64_t pending_generation = 0;
  std::uint64_t pending_attempt = 0;
  bool started_intent = false;
  std::uint64_t started_generation = 0;
  std::uint64_t instance = 0;
  std::uint64_t lease_seq = 0;
  std::uint64_t consumed_floor = 0;
  std::uint64_t service_start_floor = 0;
  std::uint64_t stop_generation_floor = 0;
};

// A fresh record for one service run; without a counter reading every intent predates it.
V1LifecycleRecord new_lifecycle_record(std::uint64_t instance,
                                       std::optional<std::uint64_t> counter_at_creation);

std::optional<api_types::V1StartLease> reserve_start_lease(V1LifecycleRecord& record,
                                                           std::uint64_t generation,
                                                           std::uint64_t attempt,
                                                           std::uint64_t counter);
bool consume_start_lease(V1LifecycleRecord& record,
                         const std::optional<api_types::V1StartLease>& lease);

enum class StopIntentOutcome : std::uint8_t { from_the_future, ignore, stop };

StopIntentOutcome apply_stop_intent(V1LifecycleRecord& record, std::uint64_t generation,
                                    std::uint64_t counter);
// True when the running route is covered and must stop.
bool apply_stop_through_lease(V1LifecycleRecord& record, std::uint64_t instance,
                              std::uint64_t seq);
void apply_stop_all(V1LifecycleRecord& record, std::uint64_t generation);

// The monotonic high-resolution count plus 2; fails with "connection intent counter
// unavailable" or "invalid connection intent counter".
base::Result<std::uint64_t> read_intent_counter();

}  // namespace quorvan::v1_client_service
