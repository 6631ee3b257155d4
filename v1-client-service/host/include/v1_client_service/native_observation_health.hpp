#pragma once

// The record of native observations since the last resume from sleep, shared by the host's loop
// (which notes the resume and ends the run on repeated failures) and the runtime pipe's
// completion requests (which make the observations).

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace quorvan::v1_client_service {

// How the driver answered native observations since the last resume from sleep: a resume sets
// `last_resume` and clears the count; an observation begun after it that fails while the
// controller is idle adds one (up to 255), one that fails while it is busy clears the count, and
// one that succeeds clears both. The host's tick ends the run once two failures are counted.
struct NativeObservationHealth {
  // Kept: the runtime pipe's answers, synchronous code that blocks on its pipe and cannot
  // await a strand, note observations while the host's tick reads the count; each section is a
  // few fields.
  std::mutex mutex;
  std::optional<std::chrono::steady_clock::time_point> last_resume;
  std::uint8_t idle_failures = 0;
};

// An observation begun at `started` tells the record how it went; `live` counts the controller's
// live items, asked under the record's lock. Observations begun before the last resume, or with
// no resume recorded, leave it alone.
void note_native_observation(NativeObservationHealth& health,
                             std::chrono::steady_clock::time_point started, bool succeeded,
                             const std::function<std::uint64_t()>& live);

}  // namespace quorvan::v1_client_service
