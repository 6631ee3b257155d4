#pragma once

// The lock over a scope's driver objects. The grant refresh, the fence revoke and the retirement
// hold it; a connection's redemption waits for it on the blocking pool while it also watches the
// scope's stop, so every release wakes the wakers of those that wait for it, and a waiter never
// polls the lock.

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "base/channel.hpp"

namespace quorvan::v1_client_service {

// Lockable, as std::mutex is.
class NativeOwnerLock {
 public:
  void lock() { mutex_.lock(); }
  bool try_lock() { return mutex_.try_lock(); }
  void unlock() {
    mutex_.unlock();
    std::vector<std::shared_ptr<base::Waker>> waiting;
    {
      std::lock_guard lock(waiters_mutex_);
      for (const auto& weak : waiters_) {
        if (auto waker = weak.lock()) waiting.push_back(std::move(waker));
      }
    }
    for (const auto& waker : waiting) waker->notify();
  }
  // `waker` is notified at every release from now on, for as long as it lives. Registered
  // before a try that fails, it cannot miss the release that follows.
  void notify_releases(const std::shared_ptr<base::Waker>& waker) {
    std::lock_guard lock(waiters_mutex_);
    std::erase_if(waiters_, [](const auto& weak) { return weak.expired(); });
    waiters_.push_back(waker);
  }

 private:
  std::mutex mutex_;
  std::mutex waiters_mutex_;
  std::vector<std::weak_ptr<base::Waker>> waiters_;
};

}  // namespace quorvan::v1_client_service
