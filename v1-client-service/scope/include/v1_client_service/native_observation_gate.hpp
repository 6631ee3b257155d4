#pragma once

// The controller's native observation schedule: a fixed number of permits, each held by one
// driver read while it runs. Its own header so that the controller's stand-in in the host's
// tests can hand out real permits without the controller.

#include <cstddef>
#include <memory>
#include <vector>

#include "base/channel.hpp"
#include "base/result.hpp"
#include "v1_client_service/scope_lane.hpp"

namespace quorvan::v1_client_service {

// Native observations each hold a permit while they run; once stopped, no new one starts.
class NativeObservationGate {
 public:
  explicit NativeObservationGate(std::size_t permits = 1) : free_(permits), free_count_(permits) {}
  // A permit taken without waiting, or "native observations stopped" / "native observations
  // busy".
  base::Status acquire();
  void release();
  void stop();
  bool stopped();
  // `waker` is notified at the next release or stop.
  void watch(const std::shared_ptr<base::Waker>& waker);
  // Whether one permit came free before `deadline` (released again at once). Blocking.
  bool wait_one_free(base::Clock::time_point deadline);

 private:
  // Owns the permits and waiters below: each call is a job there.
  ScopeLane lane_;
  std::size_t free_;
  bool stopped_ = false;
  std::vector<std::weak_ptr<base::Waker>> waiters_;
  // The free permits as the last release or take left them, for a blocking wait.
  base::Broadcast<std::size_t>::Sender free_count_;
  // On the lane: the waiters to wake once the job ends, the list emptied.
  std::vector<std::weak_ptr<base::Waker>> take_waiters();
};

}  // namespace quorvan::v1_client_service
