/*
 * Exercises the life of a native endpoint lease against a rig with a fake driver: redeeming,
 * renewing and querying. Redeemed carries out the redemption in its constructor, so a test starts
 * with a lease in hand and sets driver faults afterwards, where they affect just the call under
 * test. An answer that breaks the rules closes the lease, while a redemption that does not match
 * the rig's setup is refused before the device receives an input.
 */
#include "v1_gen2_control/native_endpoint_lease.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "testing/rigs/gen2_endpoint_rig.hpp"

namespace quorvan::v1_gen2_control {
namespace {

using namespace std::chrono_literals;

// A redeemed lease at the fake driver, for the renewal and query rules.
struct Redeemed {
  // Declared before the lease, so it is destroyed after it and the fake driver outlives the lease.
  testing::EndpointRig rig;
  std::optional<NativeEndpointLease> lease;

  // A constructor can't return an error, so a failed rig or redemption leaves the lease empty.
  // Tests assert has_value() first and print the rig's failure text.
  Redeemed() {
    if (!rig.failure.empty()) return;
    rig.divert();
    auto redeemed = redeem_native_endpoint(rig.native_device, rig.redemption_request());
    if (redeemed) lease = std::move(redeemed).value();
  }
};

TEST(NativeEndpointLease, ARenewalMustMoveTheLeaseFieldOnAndOnlyThat) {
  Redeemed good;
  ASSERT_TRUE(good.lease.has_value()) << good.rig.failure;
  const auto before = good.lease->record.lease_until;
  auto renewed = renew_native_endpoint(*good.lease);
  ASSERT_TRUE(renewed.ok()) << renewed.error().text;
  EXPECT_GT(good.lease->record.lease_until, before);
  // The redemption leaves the sequence at 1 and the renewal moves it to 2.
  EXPECT_EQ(good.lease->sequence, 2u);

  Redeemed stale;
  ASSERT_TRUE(stale.lease.has_value()) << stale.rig.failure;
  stale.rig.driver->set_faults({.renewal_keeps_lease = true});
  auto refused = renew_native_endpoint(*stale.lease);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), native_redemption_error());
  // The sequence advanced with the answer, and the lease is closed.
  EXPECT_EQ(stale.lease->sequence, 2u);
  EXPECT_TRUE(stale.lease->closed);
  EXPECT_FALSE(live_native_lease_lifetime(*stale.lease).ok());
}

TEST(NativeEndpointLease, AQueryNeverExtendsAndRefusesAChangedRecord) {
  Redeemed good;
  ASSERT_TRUE(good.lease.has_value()) << good.rig.failure;
  const auto deadline = good.lease->deadline;
  ASSERT_TRUE(query_native_endpoint(*good.lease).ok());
  // Equal or earlier is accepted: a query may confirm or shorten the deadline but not push it out.
  EXPECT_LE(good.lease->deadline, deadline);

  Redeemed changed;
  ASSERT_TRUE(changed.lease.has_value()) << changed.rig.failure;
  changed.rig.driver->set_faults({.query_changes_record = true});
  EXPECT_FALSE(query_native_endpoint(*changed.lease).ok());
  EXPECT_TRUE(changed.lease->closed);
}

TEST(NativeEndpointLease, RedemptionNeedsTheServicesBindingsAndThePolicyTheCandidateNames) {
  struct Case {
    std::string name;
    std::function<void(testing::EndpointRig&, RedemptionRequest&)> change;
  };
  const std::vector<Case> cases = {
      {"other driver binding",
       [](testing::EndpointRig& r, RedemptionRequest&) {
         // Flips one bit of the registered binding after the request was made, so the two no
         // longer agree.
         r.native_device->registration->binding_a[0] ^= 1;
       }},
      {"other policy window",
       [](testing::EndpointRig&, RedemptionRequest& q) { q.policy.scope += 1; }},
      {"IPv6 destination for an IPv4 candidate",
       [](testing::EndpointRig&, RedemptionRequest& q) {
         // The address is 2000::1 with port 443, well formed in itself, so it is the family that
         // does not fit.
         std::array<std::uint8_t, 16> v6{};
         v6[0] = 0x20;
         v6[15] = 1;
         q.destination = api_types::SocketAddress::ipv6(v6, 443);
       }},
      {"ticket deadline passed",
       [](testing::EndpointRig&, RedemptionRequest& q) {
         // The deadline is already reached by the time the redemption compares it with the clock.
         q.deadline = std::chrono::steady_clock::now();
       }},
  };
  for (const auto& c : cases) {
    // A new rig for each case, so one case's change can't cause the next one's refusal.
    testing::EndpointRig rig;
    ASSERT_TRUE(rig.failure.empty()) << rig.failure;
    rig.divert();
    auto request = rig.redemption_request();
    c.change(rig, request);
    auto redeemed = redeem_native_endpoint(rig.native_device, request);
    ASSERT_FALSE(redeemed.ok()) << c.name;
    EXPECT_EQ(redeemed.error(), native_redemption_error()) << c.name;
    // Refused before anything was sent.
    EXPECT_EQ(rig.device->inputs().size(), 0u) << c.name;
  }
}

}  // namespace
}  // namespace quorvan::v1_gen2_control
