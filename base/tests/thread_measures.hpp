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

// Posts `posts` handlers to `io`, one every 20 us, and returns how often the thread running them
// blocked from the first to the last: about once per handler for a thread that blocks after each.
inline long switches_through_short_gaps(boost::asio::io_context& io, int posts) {
  std::atomic<int> ran{0};
  long first = 0;
  long last = 0;
  for (int i = 0; i < posts; ++i) {
    boost::asio::post(io, [&, i] {
      if (i == 0) first = voluntary_switches();
      if (i == posts - 1) last = voluntary_switches();
      ran.fetch_add(1, std::memory_order_release);
    });
    busy_wait(std::chrono::microseconds(20));
  }
  while (ran.load(std::memory_order_acquire) < posts) std::this_thread::yield();
  return last - first;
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
