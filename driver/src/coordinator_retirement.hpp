#pragma once

// The retirement threads of a coordinator: one per closing scope (by its fence note's slot),
// each repeating the scope's retirement pass every 100 ms until the scope is drained, all of
// them joined when the owner stops. Their stop flag and their wait are under the coordinator's
// table lock, which the drain's other waits also hold when they look at the flag.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "coordinator_filters.hpp"

namespace quorvan::driver {

class RetirementThreads {
 public:
  explicit RetirementThreads(std::mutex& table_lock) : lock_(table_lock) {}
  ~RetirementThreads() { stop(); }
  RetirementThreads(const RetirementThreads&) = delete;
  RetirementThreads& operator=(const RetirementThreads&) = delete;

  // True once the owner stopped them; the caller holds the table lock.
  bool stopping() const { return stopping_; }
  // Starts slot's thread running `pass` until it returns true, with 100 ms between passes;
  // false once stopping. The caller holds the table lock.
  bool start(std::size_t slot, std::function<bool()> pass);
  // Stops every thread and joins them (not a retirement thread itself); `wake` is called after
  // the flag is set, for the other waits that look at it.
  void stop(const std::function<void()>& wake = {});

 private:
  void run(const std::function<bool()>& pass);

  std::mutex& lock_;
  // Told when the threads are stopped.
  std::condition_variable stop_wake_;
  bool stopping_ = false;
  std::array<std::thread, G2N_SCOPES> threads_;
};

}  // namespace quorvan::driver
