#pragma once

// What the polling tests measure of a thread: how often it blocked, and a wait that keeps the
// calling thread on its core.

#include <sys/resource.h>

#include <chrono>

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

}  // namespace quorvan::base::test
