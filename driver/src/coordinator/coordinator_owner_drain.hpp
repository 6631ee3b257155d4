#pragma once

// The owner's stop and drain. The fast stop, once, refuses new work, stops expiry and
// retirement, takes the owner's route authority from the admission side, fences the UDP module,
// closes the filtering session and stops the store. The drain then runs in steps (the reaper
// repeats them): flows and stream leases end first (their contexts removed again every 10 s),
// the callouts the engine kept are asked again for 30 s, every request ends, and the UDP module
// and the admission side let go. The drain's marks are the coordinator's owner fields; its only
// waits are the leases' bounded waits for flows and streams to end and the request table's
// wait for the last request.

#include <cstdint>

namespace quorvan::driver {

class RouteCoordinator;

class OwnerDrain {
 public:
  explicit OwnerDrain(RouteCoordinator& coordinator) : c_(coordinator) {}

  // The owner's fast stop, once.
  void gc_owner_fast();
  // One step of the drain: 0 once drained (and from then on), G2C_OWNER_PENDING while flows
  // or stream leases live, or, for the first 30 s, while the engine keeps one of its callouts.
  std::uint32_t owner_drain();

 private:
  // An event of the whole owner (scope 0): its drain's beginning and end.
  void gc_diag_owner(std::uint16_t kind, std::uint32_t status);

  RouteCoordinator& c_;
};

}  // namespace quorvan::driver
