#pragma once

// A watch channel: one shared state with a version; every change advances the version and wakes
// all waiters after the lock is released.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace quorvan::v1_client_service {

template <class State>
class Watch {
 public:
  explicit Watch(State initial = {}) : state_(std::move(initial)) {}

  template <class Change>
  void modify(Change&& change) {
    {
      std::lock_guard guard(lock_);
      change(state_);
      ++version_;
    }
    changed_.notify_all();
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
};

}  // namespace quorvan::v1_client_service
