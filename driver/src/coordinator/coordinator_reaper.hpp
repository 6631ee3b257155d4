#pragma once

// Route coordinators whose owner is gone. A retired coordinator drains in the background: one
// reaper thread repeats each one's drain step every 100 ms until nothing of its owner is live,
// then frees it, or parks it while the engine still holds one of its callouts (a coordinator the
// engine may still call is never freed). The recovery fence waits here for quiet, and unload
// waits for the retired ones and then for the parked ones, reporting as its waits grow.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/model/kernel_model.hpp"

namespace quorvan::driver {

class RouteCoordinator;

class CoordinatorReaper {
 public:
  explicit CoordinatorReaper(platform::kernel::Kernel& kernel);
  // Joins the reaper and frees what is parked (as unload does).
  ~CoordinatorReaper();
  CoordinatorReaper(const CoordinatorReaper&) = delete;
  CoordinatorReaper& operator=(const CoordinatorReaper&) = delete;

  // G2CRetire: a drained coordinator is freed or parked at once; any other drains in the
  // background, the reaper started when it does not run.
  void retire(std::unique_ptr<RouteCoordinator> coordinator);
  // G2CDestroy: stops the coordinator (its drain step every 100 ms until done), then frees or
  // parks it.
  void destroy(std::unique_ptr<RouteCoordinator> coordinator);
  // G2CLingeringCount: retired plus parked.
  std::uint32_t lingering() const;
  // Whether a previous owner is still going: a retired coordinator drains, or a parked one
  // remains after one more retry of its unregistration.
  bool owner_retiring();
  // G2CWaitQuiet: 0 once nothing is retired or parked, else G2C_OWNER_PENDING after `ms`.
  std::uint32_t wait_quiet(std::uint64_t ms);
  // G2CUnloadWaitRetired: 0 once nothing is retired, else G2C_OWNER_PENDING after `ms`; the
  // counts left.
  std::uint32_t unload_wait_retired(std::uint64_t ms, std::uint32_t& retired,
                                    std::uint32_t& parked);
  // G2CDrainParked: waits for the reaper to end, then until every parked coordinator is freed.
  void drain_parked();

 private:
  struct Retired {
    std::unique_ptr<RouteCoordinator> coordinator;
    std::uint64_t retired_at = 0;
    std::uint32_t logged = 0;  // bit 0 the 10 s message, bit 1 the 60 s one
  };
  void reap();
  // Frees a drained coordinator or parks it; under no lock.
  // `leaves_pass`: the coordinator is one the reaper's pass counts, and leaves that count in
  // the same step as it joins the parked ones, so no count sees it in both or in neither.
  void settle(std::unique_ptr<RouteCoordinator> coordinator, bool leaves_pass = false);
  // gc_parked_retry: frees each parked coordinator the engine let go; the number still parked.
  std::size_t retry_parked();
  // Waits up to 100 ms for a change.
  void pause();
  void print(const char* line);

  platform::kernel::Kernel& kernel_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Retired> retired_;
  // Retired coordinators the reaper took for its pass (still counted as retired).
  std::uint32_t in_pass_ = 0;
  std::vector<std::unique_ptr<RouteCoordinator>> parked_;
  // Parked coordinators a retry has taken out of parked_ for now: still parked until it settles
  // them, so that no count taken meanwhile misses them.
  std::size_t retrying_ = 0;
  bool running_ = false;
  std::thread reaper_;
};

}  // namespace quorvan::driver
