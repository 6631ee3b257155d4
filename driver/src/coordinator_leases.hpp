#pragma once

// The coordinator's leases on connections: a flow slot per TCP connection of a scope whose
// closure the coordinator follows (reserved at its connect, associated with the engine's flow,
// deleted when the flow ends), and a stream lease per leg of a routed connection (game, proxy,
// relay) that the stream callout lets through. The slots are under the coordinator's table
// lock; the one wait here is for a slot or lease to end, which a scope's drain waits on.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace quorvan::driver {

struct FlowSlot {
  bool used = false;
  std::uint32_t state = 0;  // 0 reserved, 1 associating, 2 associated, 3 deleted, 4 pending delete
  std::uint32_t generation = 0;
  std::uint64_t scope = 0;
  std::uint64_t endpoint = 0;
  std::uint64_t reserved_at = 0;
  std::uint32_t layer = 0;
  std::uint32_t callout = 0;
  bool closing = false;
  std::uint64_t flow = 0;
  bool busy = false;
  std::uint64_t pending_since = 0;  // ms, when a failed association left it pending delete
};

// A leg's stream lease.
struct StreamLease {
  bool used = false;
  std::uint32_t state = 0;  // 1 associating, 2 associated, 3 deleted
  bool closing = false;
  std::uint64_t scope = 0;
  std::uint64_t endpoint = 0;
  std::uint64_t flow = 0;
  std::uint64_t receipt = 0;
  std::uint32_t kind = 0;  // 1 game leg, 2 proxy leg, 4 relay leg
  std::uint32_t generation = 0;
  std::uint32_t layer = 0;
  std::uint32_t callout = 0;
  std::size_t stream_index = 0;  // of the stream namespace's slots
  bool busy = false;
};

class LeaseTable {
 public:
  // The first 512 flow slots take reservations; the rest hold connections never reserved.
  static constexpr std::size_t kReservedFlows = 512;

  explicit LeaseTable(std::mutex& table_lock) : lock_(table_lock) {}

  // ---- With the table lock held ----
  std::array<FlowSlot, 1024>& flows() { return flows_; }
  const std::array<FlowSlot, 1024>& flows() const { return flows_; }
  std::array<StreamLease, 512>& streams() { return streams_; }
  const std::array<StreamLease, 512>& streams() const { return streams_; }
  // Frees a flow slot; its generation moves on, so a stale copy never matches it again.
  static void free_flow(FlowSlot& slot) {
    const std::uint32_t generation = slot.generation + 1;
    slot = FlowSlot{};
    slot.generation = generation;
  }
  // Waits in `guard` (holding the table lock) until a slot or lease ends or `until` passes.
  void wait_until(std::unique_lock<std::mutex>& guard,
                  std::chrono::steady_clock::time_point until) {
    changed_.wait_until(guard, until);
  }

  // Wakes the waits: a slot or lease ended, or the drain gives up. The lock may be held or not.
  void changed() { changed_.notify_all(); }

 private:
  std::mutex& lock_;
  // Told when a flow slot or stream lease ends.
  std::condition_variable changed_;
  std::array<FlowSlot, 1024> flows_{};
  std::array<StreamLease, 512> streams_{};
};

}  // namespace quorvan::driver
