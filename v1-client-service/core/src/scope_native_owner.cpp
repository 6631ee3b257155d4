#include "v1_client_service/scope_native_owner.hpp"

#include <deque>
#include <functional>
#include <mutex>
#include <utility>

namespace quorvan::v1_client_service {

struct ScopeNativeOwner::Lane {
  // Guards only the hand-over of queued jobs between the threads that queue them and the one
  // that runs them; never held while a job runs. Not a strand: the steps are blocking driver
  // calls that must run on the blocking pool, which is reached only through its spawner (no
  // executor to make a strand of), and they are queued from runtime lanes and pool threads alike.
  std::mutex mutex;
  std::deque<std::function<void()>> queued;
  bool running = false;
};

ScopeNativeOwner::ScopeNativeOwner() : lane_(std::make_shared<Lane>()) {}

bool ScopeNativeOwner::busy() const {
  std::lock_guard lock(lane_->mutex);
  return lane_->running;
}

base::BlockingSpawner ScopeNativeOwner::steps(base::BlockingSpawner pool) const {
  return [lane = lane_, pool = std::move(pool)](std::function<void()> job) {
    {
      std::lock_guard lock(lane->mutex);
      if (lane->running) {
        lane->queued.push_back(std::move(job));
        return true;
      }
      lane->running = true;
    }
    // One pool thread runs the queue down; each job's closure goes before the next is taken, so
    // what a job holds is let go at its end, not at the queue's.
    auto drain = [lane, job = std::move(job)]() mutable {
      for (;;) {
        job();
        job = nullptr;
        std::lock_guard lock(lane->mutex);
        if (lane->queued.empty()) {
          lane->running = false;
          return;
        }
        job = std::move(lane->queued.front());
        lane->queued.pop_front();
      }
    };
    if (pool && pool(std::move(drain))) return true;
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(lane->mutex);
      dropped.swap(lane->queued);
      lane->running = false;
    }
    return false;  // `dropped` goes outside the lock: its jobs' ends may queue more
  };
}

}  // namespace quorvan::v1_client_service
