#pragma once

// A watch channel: one shared state with a version; every change advances the version and wakes
// all waiters after the lock is released.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/channel.hpp"

namespace quorvan::v1_client_service {

template <class State>
class Watch {
 public:
  explicit Watch(State initial = {}) : state_(std::move(initial)) {}

  template <class Change>
  void modify(Change&& change) {
    std::vector<std::shared_ptr<base::Waker>> wake;
    {
      std::lock_guard guard(lock_);
      change(state_);
      ++version_;
      for (const auto& weak : wakers_) {
        if (auto waker = weak.lock()) wake.push_back(std::move(waker));
      }
    }
    changed_.notify_all();
    for (const auto& waker : wake) waker->notify();
  }

  // A task's waker, notified after every change, for as long as the task keeps it.
  void add_waker(const std::shared_ptr<base::Waker>& waker) {
    std::lock_guard guard(lock_);
    std::erase_if(wakers_, [](const auto& weak) { return weak.expired(); });
    wakers_.push_back(waker);
  }

  State get() const {
    std::lock_guard guard(lock_);
    return state_;
  }

  std::uint64_t version() const {
    std::lock_guard guard(lock_);
    return version_;
  }

  // Waits until the version differs from `seen` or the wait runs out; the version then.
  std::uint64_t wait_changed(std::uint64_t seen, std::chrono::milliseconds limit) const {
    std::unique_lock guard(lock_);
    changed_.wait_for(guard, limit, [&] { return version_ != seen; });
    return version_;
  }

 private:
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  State state_;
  std::uint64_t version_ = 0;
  std::vector<std::weak_ptr<base::Waker>> wakers_;
};

}  // namespace quorvan::v1_client_service
