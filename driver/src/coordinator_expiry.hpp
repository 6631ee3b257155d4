#pragma once

// The thread that runs a coordinator's expiry pass every 100 ms, from enrollment until the
// owner stops, and counts the passes that ended so a caller can wait for the next ones.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace quorvan::driver {

class ExpiryThread {
 public:
  ExpiryThread() = default;
  ~ExpiryThread() { stop(); }
  ExpiryThread(const ExpiryThread&) = delete;
  ExpiryThread& operator=(const ExpiryThread&) = delete;

  // Starts running `pass` every period: G2_CONFLICT when it already runs, G2_NOT_VERIFIED once
  // stopped (a stopped thread never starts again).
  std::uint32_t start(std::function<void()> pass);
  // Ends the passes and joins the thread (not from the thread itself); later starts fail.
  void stop();
  // Waits (up to `timeout_ms`) until `count` more passes have ended; false when fewer did.
  bool wait_passes(std::uint64_t count, std::uint64_t timeout_ms) const;

 private:
  mutable std::mutex lock_;
  // Told when a pass ends and when the thread is asked to stop.
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::uint64_t passes_ = 0;  // ended
  std::thread thread_;
};

}  // namespace quorvan::driver
