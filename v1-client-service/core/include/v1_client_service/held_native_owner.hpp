#pragma once

// A scope's native owner kept busy from a thread of the test's own, as a driver step in progress
// (a grant refresh, say) keeps it: steps queued meanwhile wait their turn and run on that thread
// once it is let go. `while_held` runs inside the step before it waits to be let go, and the
// constructor returns once it has run. A stand-in for the driver's side in the wings' tests,
// beside the owner it holds; no product code includes it.

#include <functional>
#include <future>
#include <thread>
#include <utility>

#include "v1_client_service/scope_record.hpp"

namespace quorvan::v1_client_service {

class HeldNativeOwner {
 public:
  explicit HeldNativeOwner(Gen2Scope& scope, std::function<void()> while_held = {}) {
    std::promise<void> taken;
    auto is_taken = taken.get_future();
    const auto steps = scope.native_owner.steps([this](std::function<void()> job) {
      thread_ = std::thread(std::move(job));
      return true;
    });
    (void)steps([&taken, while_held = std::move(while_held),
                 released = released_.get_future().share(), ended = &ended_] {
      if (while_held) while_held();
      taken.set_value();
      released.wait();
      ended->set_value();
    });
    is_taken.wait();
  }
  // Returns once the step has ended, whichever thread ran it.
  ~HeldNativeOwner() {
    release();
    ended_.get_future().wait();
    if (thread_.joinable()) thread_.join();
  }
  HeldNativeOwner(const HeldNativeOwner&) = delete;
  HeldNativeOwner& operator=(const HeldNativeOwner&) = delete;

  // Lets the owner go; the steps queued behind it then run.
  void release() {
    if (!released_sent_) released_.set_value();
    released_sent_ = true;
  }

 private:
  std::promise<void> released_;
  bool released_sent_ = false;
  std::promise<void> ended_;
  std::thread thread_;
};

// Runs `step` as a step of the scope's native owner, behind whatever the owner runs now, and
// returns once it has run.
inline void run_as_native_owner(Gen2Scope& scope, std::function<void()> step) {
  HeldNativeOwner held(scope, std::move(step));
}

}  // namespace quorvan::v1_client_service
