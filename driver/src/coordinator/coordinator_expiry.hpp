#pragma once

// The coordinator's expiry: every 100 ms expired grants fence their scopes, expired receipts
// close, flow reservations no grant or receipt backs any more are marked and closed, pending
// flow deletes are settled, the redirect nonce ring is refilled and the endpoint journal swept.
// One thread runs the passes; it is started at enrollment and joined when the owner stops.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace quorvan::driver {

class RouteCoordinator;

// The thread that runs a pass every 100 ms and counts the passes that ended, so a caller can
// wait for the next ones.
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

// The expiry pass of a coordinator, on its expiry thread.
class CoordinatorExpiry {
 public:
  explicit CoordinatorExpiry(RouteCoordinator& coordinator) : c_(coordinator) {}

  // Starts the passes: G2_CONFLICT when they run already, G2_NOT_VERIFIED once the owner or the
  // thread stopped.
  std::uint32_t start();
  // Ends the passes and joins the thread; they never start again.
  void stop() { thread_.stop(); }
  // Waits (up to `timeout_ms`) until `count` more passes have ended; false when fewer did.
  bool wait_passes(std::uint64_t count, std::uint64_t timeout_ms) const {
    return thread_.wait_passes(count, timeout_ms);
  }

 private:
  // Fences the scopes whose grants expired, closes expired receipts and marks the flow slots
  // that no live grant and receipt back any more.
  void gc_timer_dpc();
  // Closes the marked flows (every flow once the owner stopped), settles pending deletes, frees
  // what is proven closed, refills the nonce ring and sweeps the journal.
  void gc_expiry_pass();

  RouteCoordinator& c_;
  ExpiryThread thread_;
};

}  // namespace quorvan::driver
