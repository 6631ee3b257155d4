#pragma once

// A Win32-style automatic-reset event: `set` leaves it signalled until one waiter takes the
// signal. Waiting is bounded; nothing here polls.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quorvan::platform {

class AutoResetEvent {
 public:
  void set();
  // True when the signal was taken before `timeout` passed; the event is then reset.
  bool wait_for(std::chrono::nanoseconds timeout);
  bool signalled() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool signalled_ = false;
};

}  // namespace quorvan::platform
