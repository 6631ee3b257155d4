#pragma once

// The record of native observations since the last resume from sleep, shared by the host's loop
// (which notes the resume and ends the run on repeated failures) and the runtime pipe's
// completion requests (which make the observations).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "v1_client_service/scope_lane.hpp"

namespace quorvan::v1_client_service {

// How the driver answered native observations since the last resume from sleep: a resume sets
// `last_resume` and clears the count; an observation begun after it that fails while the
// controller is idle adds one (up to 255), one that fails while it is busy clears the count, and
// one that succeeds clears both. The host's tick ends the run once two failures are counted.
struct NativeObservationHealth {
  // Owns the fields below: the runtime pipe's answers (synchronous code blocking on its pipe)
  // note observations while the host's tick reads the count.
  ScopeLane lane;
  std::optional<std::chrono::steady_clock::time_point> last_resume;
  std::uint8_t idle_failures = 0;
};

// An observation begun at `started` tells the record how it went; `live` counts the controller's
// live items, asked on the record's lane. Observations begun before the last resume, or with
// no resume recorded, leave it alone.
void note_native_observation(NativeObservationHealth& health,
                             std::chrono::steady_clock::time_point started, bool succeeded,
                             const std::function<std::uint64_t()>& live);

}  // namespace quorvan::v1_client_service
