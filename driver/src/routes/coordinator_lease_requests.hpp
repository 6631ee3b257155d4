#pragma once

// Lease requests: the route service's redemption of a redirected connection's receipt, its
// renewal and an endpoint refresh pass only while every leg of the receipt (the game's, the
// proxy's and, once bound, the relay's) holds its stream lease and the scope's grant and the
// receipt live; the store then answers with the lease. A leg not leased yet answers
// G2B_DRAIN_PENDING. The leases are the leases part's; nothing is kept here and nothing waits.

#include <cstdint>

#include "coordinator_requests.hpp"
#include "driver/native_records.hpp"

namespace quorvan::driver {

class RouteCoordinator;

class LeaseRequests {
 public:
  explicit LeaseRequests(RouteCoordinator& coordinator) : c_(coordinator) {}

  // A redemption, renewal or endpoint refresh of the route service, answered into `reply`.
  std::uint32_t lease_request(const Work& work, Bytes& reply);

 private:
  // Whether every leg of the receipt holds its lease: G2B_DRAIN_PENDING while one is not leased
  // yet.
  std::uint32_t gc_stream_check(std::uint64_t scope, std::uint64_t receipt, std::uint64_t proxy,
                                std::uint64_t peer, bool relay_leg);

  RouteCoordinator& c_;
};

}  // namespace quorvan::driver
