#pragma once

// The driver's side of one redirected TCP connection, for the scripted fake device: the scope's
// policy window, the candidate context the driver would attach to the diverted connection, and
// answers to the scope's listener claim (ELS1), publication (EPP1), grant refreshes (EGR1),
// grant status (EGS1) and revocation (ERV1), the redemption (ERQ1),
// the endpoint queries (EQL1), refreshes (EGF1, answered as a query) and renewals (ERN1) of that
// endpoint. Each renewal moves the
// record's lease field on; everything else stays as redeemed.

#include <cstdint>
#include <memory>
#include <vector>

#include "api_types/net_address.hpp"
#include "driver/endpoint_records.hpp"
#include "testing/rigs/fake_device.hpp"

namespace quorvan::testing {

class FakeEndpointDriver {
 public:
  // `listener`: the scope's loopback listener; `ingress`: the relay ingress the policy names.
  FakeEndpointDriver(const api_types::SocketAddress& listener,
                     const api_types::SocketAddress& ingress, std::uint32_t remaining_ms = 8000);

  // The scope's policy window and the candidate context of its diverted connection; once a
  // scope is published ("EPP1"), those follow the published window.
  driver::Epw1 policy() const;
  driver::Epc1 candidate() const;
  const driver::Id16& driver_identity() const { return driver_identity_; }
  const driver::Id16& service_identity() const { return service_identity_; }
  // The listener claims (ELS1) and publications (EPP1) answered so far.
  std::uint64_t publications() const;
  const api_types::SocketAddress& ingress() const { return ingress_; }
  // `count` steps, each answering whichever of these requests comes.
  std::vector<FakeStep> steps(std::size_t count) const;
  // What the fake driver answers wrong from now on.
  struct Faults {
    bool renewal_keeps_lease = false;   // a renewal repeats the record's lease field
    bool query_changes_record = false;  // a query or refresh answers a record differing in one byte
    bool grant_refresh_refused = false;  // a grant refresh fails with STATUS_INVALID_PARAMETER
    bool grant_refresh_repeats_sequence = false;  // acknowledges the grant sequence unchanged
    bool status_refused = false;  // a grant status request fails with STATUS_INVALID_PARAMETER
    std::uint32_t revoke_failures = 0;  // revocations that fail before one succeeds
    bool revoke_busy = false;            // ... with STATUS_DEVICE_BUSY (Windows error 170)
  };
  void set_faults(const Faults& faults);
  std::uint64_t renewals() const;
  // The grant refreshes (EGR1) answered so far, and the length the last one asked for.
  std::uint64_t grant_refreshes() const;
  std::uint32_t last_grant_ms() const;
  // The grant status requests (EGS1) and revocations (ERV1) seen so far, answered or refused.
  std::uint64_t status_requests() const;
  std::uint64_t revocations() const;
  std::uint64_t queries() const;
  std::uint64_t refreshes() const;

  struct State;

 private:
  driver::Id16 driver_identity_{};
  driver::Id16 service_identity_{};
  api_types::SocketAddress ingress_;
  std::shared_ptr<State> state_;
};

}  // namespace quorvan::testing
