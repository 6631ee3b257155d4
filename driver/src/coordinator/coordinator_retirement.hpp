#pragma once

// Scope retirement: a close fences the scope at once and starts one retirement thread for it,
// which repeats the retirement pass every 100 ms until everything of the scope is gone and every
// TCP endpoint it touched is proven closed. Only then is the listener slot freed, the
// selection's barrier lifted and the close answered with success. The pass reports where it is
// held in the scope's fence note; the endpoint journal decides what counts as closed.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "coordinator_filters.hpp"

namespace quorvan::driver {

class RouteCoordinator;

// The retirement threads: one per closing scope (by its fence note's slot), all joined when the
// owner stops. Their stop flag and their wait are under the coordinator's table lock, which the
// drain's other waits also hold when they look at the flag.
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

// The retirement of a coordinator's closing scopes, run on their retirement threads.
class ScopeRetirement {
 public:
  ScopeRetirement(RouteCoordinator& coordinator, std::mutex& table_lock)
      : c_(coordinator), threads_(table_lock) {}

  // Closes the scope and starts its retirement thread: G2_OK once drained (with the drained
  // policy generation), G2B_DRAIN_PENDING while it drains, G2_NOT_VERIFIED for a scope without
  // a fence note that something still refers to.
  std::uint32_t gc_retire_start(std::uint64_t scope, std::uint64_t& generation);
  // Stops and joins the retirement threads and wakes the drain's waits; the owner is stopping.
  void stop();
  // True once stopped; the caller holds the table lock.
  bool stopping() const { return threads_.stopping(); }

 private:
  struct DrainReport {
    std::uint32_t step = 0;
    std::uint32_t detail = 0;  // kind | bits; the fence reason is added to the high half
    std::uint64_t endpoint = 0;
    std::uint32_t udp_endpoints = 0;
    std::uint32_t udp_flows = 0;
    std::uint32_t udp_io = 0;
  };
  // One retirement pass, in its steps: the note's start (an answer when the note is missing or
  // drained already), then what the scope holds released, then what must end settled; a step
  // that is held answers where. The pass is drained when neither holds.
  struct RetirePass {
    std::uint64_t now = 0;
    std::uint32_t deadline = 0;  // the past-deadline bit, or 0
    std::uint64_t fenced_at = 0;
    bool liveness = false;
    bool listener_remembered = false;
  };

  std::uint32_t gc_retire_scope(std::uint64_t scope, std::uint64_t& generation);
  std::optional<std::uint32_t> gc_retire_note(std::uint64_t scope, RetirePass& pass,
                                              std::uint64_t& generation);
  std::optional<DrainReport> gc_retire_release(std::uint64_t scope, const RetirePass& pass);
  std::optional<DrainReport> gc_retire_settle(std::uint64_t scope, const RetirePass& pass);
  // Notes where the drain is held in the scope's note, and reports a change in the ring.
  void gc_diag_drain_step(std::uint64_t scope, const DrainReport& report);
  // Reports a scope event once per kind.
  void gc_diag_scope(std::uint64_t scope, std::uint16_t kind, std::uint32_t status);

  RouteCoordinator& c_;
  RetirementThreads threads_;
};

}  // namespace quorvan::driver
