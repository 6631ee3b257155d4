#pragma once

// The driver's lease on one carried TCP endpoint, built from its redemption: the endpoint record
// the driver issued, the deadline it allows, and what every later answer about the endpoint is
// checked against. Queries only ever shorten the deadline; a renewal must extend it and change
// nothing but the record's lease field. Any failed query or renewal closes the lease. Blocking
// calls: run them on the blocking pool.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/result.hpp"
#include "driver/endpoint_records.hpp"
#include "v1_gen2_control/io_error.hpp"
#include "v1_gen2_control/native_dispatcher.hpp"

namespace quorvan::v1_gen2_control {

using NativeInstant = std::chrono::steady_clock::time_point;

// What a redemption sends besides its request id: the candidate context the driver attached to
// the diverted connection, the scope's policy window for its destination, the endpoint handles
// and the three socket addresses.
struct RedemptionRequest {
  driver::Epc1 candidate;
  driver::Epw1 policy;
  std::vector<driver::NativeTarget> targets;
  std::uint64_t proxy_endpoint = 0;  // the accepted socket's endpoint handle
  std::uint64_t peer_endpoint = 0;   // the prepared socket's endpoint handle
  api_types::SocketAddress destination;
  api_types::SocketAddress accepted_local;
  api_types::SocketAddress accepted_peer;
  NativeInstant deadline{};  // the ticket's
};

struct NativeEndpointLease {
  std::shared_ptr<NativeDevice> device;
  NativeInstant deadline{};
  driver::Epc1 candidate;
  driver::Epw1 policy;
  std::vector<driver::NativeTarget> targets;
  driver::RedemptionExpectations expected;  // addresses, handles and nonces sent
  driver::Epb1 record;
  std::uint64_t sequence = 1;
  std::uint64_t last_request = 0;
  bool closed = false;
};

// ERQ1 → ERA1: the driver's binding for the connection. The service's binding A and B must be
// those the candidate names and the policy window must be the one the candidate's digest names.
base::Result<NativeEndpointLease, IoError> redeem_native_endpoint(
    const std::shared_ptr<NativeDevice>& device, const RedemptionRequest& request);

// The deadline while the lease is open, its dispatcher running and the deadline ahead.
base::Result<NativeInstant, IoError> live_native_lease_lifetime(const NativeEndpointLease& lease);
base::Result<std::chrono::nanoseconds, IoError> native_endpoint_remaining(
    const NativeEndpointLease& lease);
// EQL1: the driver's view again; the record must be unchanged and the deadline never grows.
base::Result<std::chrono::nanoseconds, IoError> query_native_endpoint(NativeEndpointLease& lease);
// EGF1: the driver confirms the lease as it stands (the record must be unchanged) and reports
// the deadline it allows now; the lease keeps its own deadline, which only queries shorten.
base::Result<NativeInstant, IoError> refresh_native_endpoint(NativeEndpointLease& lease);
// ERN1: a renewed record with a later lease field and a later deadline.
base::Result<std::chrono::nanoseconds, IoError> renew_native_endpoint(NativeEndpointLease& lease);

}  // namespace quorvan::v1_gen2_control
