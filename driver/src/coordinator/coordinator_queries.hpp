#pragma once

// Queries: the owner's read-only requests, answered from what the coordinator holds now. The
// handshake names the driver, the service and the driver's abilities; the binding proof says
// which abilities are ready while every service filter is installed and exact; the binding
// epoch and the boot query name the boot the coordinator was made in while the witness still
// proves it; the endpoint query reads a receipt's lease from the store; the lease requests go
// to the leases; the diagnostics page the ring. Queries hold no state of their own and never
// wait.

#include <cstdint>

#include "coordinator_requests.hpp"
#include "driver/native_records.hpp"

namespace quorvan::driver {

class RouteCoordinator;

class CoordinatorQueries {
 public:
  explicit CoordinatorQueries(RouteCoordinator& coordinator) : c_(coordinator) {}

  // Answers a query into `answer`; false for a function that is not one.
  bool gc_serve_query(Work& w, WorkAnswer& answer);

 private:
  // The binding proof: which of the driver's abilities are ready, while every service filter
  // is installed and exact and the boot is still proved.
  std::uint32_t gc_readiness(const ChallengeRecord& query, Bytes& reply) const;
  // The boot witness's identity, for the service to check the boot it enrolled in.
  std::uint32_t boot_query(const ChallengeRecord& query, Bytes& reply) const;
  // The binding epoch: the boot the coordinator was made in, while it is still the system's.
  std::uint32_t boot_epoch(const ChallengeRecord& query, Bytes& reply) const;

  RouteCoordinator& c_;
};

}  // namespace quorvan::driver
