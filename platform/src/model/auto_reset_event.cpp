/*
 * An event that lets one waiter through per signal: a successful wait clears it under the mutex,
 * and repeated sets before a wait count as one.
 */
#include "platform/model/auto_reset_event.hpp"

namespace quorvan::platform {

void AutoResetEvent::set() {
  {
    std::lock_guard guard(mutex_);
    signalled_ = true;
  }
  changed_.notify_one();
}

bool AutoResetEvent::wait_for(std::chrono::nanoseconds timeout) {
  std::unique_lock guard(mutex_);
  if (!changed_.wait_for(guard, timeout, [this] { return signalled_; })) return false;
  signalled_ = false;
  return true;
}

bool AutoResetEvent::signalled() const {
  std::lock_guard guard(mutex_);
  return signalled_;
}

}  // namespace quorvan::platform
