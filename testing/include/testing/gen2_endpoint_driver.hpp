#pragma once

// The driver's side of one redirected TCP connection, for the scripted fake device: the scope's
// policy window, the candidate context the driver would attach to the diverted connection, and
// answers to the redemption (ERQ1), the endpoint queries (EQL1) and the renewals (ERN1) of that
// endpoint. Each renewal moves the record's lease field on; everything else stays as redeemed.

#include <cstdint>
#include <memory>
#include <vector>

#include "api_types/net_address.hpp"
#include "driver/endpoint_records.hpp"
#include "testing/fake_device.hpp"

namespace quorvan::testing {

class FakeEndpointDriver {
 public:
  // `listener`: the scope's loopback listener; `ingress`: the relay ingress the policy names.
  FakeEndpointDriver(const api_types::SocketAddress& listener,
                     const api_types::SocketAddress& ingress, std::uint32_t remaining_ms = 8000);

  const driver::Epw1& policy() const { return policy_; }
  const driver::Epc1& candidate() const { return candidate_; }
  const driver::Id16& driver_identity() const { return policy_.driver; }
  const driver::Id16& service_identity() const { return policy_.service; }
  const api_types::SocketAddress& ingress() const { return ingress_; }
  // `count` steps, each answering whichever of the three requests comes.
  std::vector<FakeStep> steps(std::size_t count) const;
  // What the fake driver answers wrong from now on.
  struct Faults {
    bool renewal_keeps_lease = false;   // a renewal repeats the record's lease field
    bool query_changes_record = false;  // a query answers a record differing in one byte
  };
  void set_faults(const Faults& faults);
  std::uint64_t renewals() const;
  std::uint64_t queries() const;

  struct State;

 private:
  driver::Epw1 policy_;
  driver::Epc1 candidate_;
  api_types::SocketAddress ingress_;
  std::shared_ptr<State> state_;
};

}  // namespace quorvan::testing
