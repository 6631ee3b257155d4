#pragma once

// What the polling tests measure of a thread: how often it blocked, and a wait that keeps the
// calling thread on its core; and a way to put a test's threads on one core.

#include <sched.h>
#include <sys/resource.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <thread>

namespace quorvan::base::test {

// The calling thread's voluntary context switches: each is a time it blocked.
inline long voluntary_switches() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nvcsw;
}

inline void busy_wait(std::chrono::microseconds span) {
  const auto until = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < until) {
  }
}

// The calling thread's involuntary context switches: each is a time its core went to another
// thread while it could have run on (an offer of the core taken, or a preemption).
inline long involuntary_switches() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nivcsw;
}

struct Switches {
  long blocked = 0;    // voluntary switches
  long contested = 0;  // involuntary ones: another thread wanted the core
};

// Posts `posts` handlers to `io`, one every 20 us, and returns how often the thread running them
// blocked from the first to the last (about once per handler for a thread that blocks after
// each), and how often its core went to another thread meanwhile.
inline Switches switches_through_short_gaps(boost::asio::io_context& io, int posts) {
  std::atomic<int> ran{0};
  Switches first;
  Switches last;
  const auto now = [] { return Switches{voluntary_switches(), involuntary_switches()}; };
  for (int i = 0; i < posts; ++i) {
    boost::asio::post(io, [&, i] {
      if (i == 0) first = now();
      if (i == posts - 1) last = now();
      ran.fetch_add(1, std::memory_order_release);
    });
    busy_wait(std::chrono::microseconds(20));
  }
  while (ran.load(std::memory_order_acquire) < posts) std::this_thread::yield();
  return {last.blocked - first.blocked, last.contested - first.contested};
}

// Keeps the calling thread, and the threads it starts meanwhile (they inherit it), on the core it
// runs on, until it goes: how a test makes its threads contend for one core.
class OnThisCoreOnly {
 public:
  OnThisCoreOnly() {
    if (::sched_getaffinity(0, sizeof allowed_, &allowed_) != 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(::sched_getcpu(), &one);
    pinned_ = ::sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~OnThisCoreOnly() {
    if (pinned_) (void)::sched_setaffinity(0, sizeof allowed_, &allowed_);
  }
  OnThisCoreOnly(const OnThisCoreOnly&) = delete;
  OnThisCoreOnly& operator=(const OnThisCoreOnly&) = delete;
  bool pinned() const { return pinned_; }

 private:
  cpu_set_t allowed_{};
  bool pinned_ = false;
};

}  // namespace quorvan::base::test
