#include "v1_gen2_control/native_scope_opening.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "testing/rigs/gen2_endpoint_rig.hpp"

namespace quorvan::v1_gen2_control {
namespace {

using namespace std::chrono_literals;

TEST(NativeScopeOpening, ClaimsTheListenerThenPublishesThePolicyWindow) {
  testing::EndpointRig rig;
  ASSERT_TRUE(rig.failure.empty()) << rig.failure;
  const auto before = std::chrono::steady_clock::now();
  auto opened = open_native_scope(rig.native_device, rig.scope_request());
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  EXPECT_EQ(rig.driver->publications(), 2u);
  EXPECT_EQ(opened->policy.scope, 11u);
  EXPECT_EQ(opened->policy.listener, opened->listener_generation);
  EXPECT_EQ(opened->policy.driver, rig.driver->driver_identity());
  EXPECT_EQ(opened->policy.listening_local_port, rig.listener.local_endpoint().port());
  // The service's grant ends at least 100 ms before the driver's.
  EXPECT_LE(opened->grant_deadline, std::chrono::steady_clock::now() + 20s - 100ms);
  EXPECT_GT(opened->grant_deadline, before + 19s);
  // The published window is the one the driver now holds.
  EXPECT_EQ(driver::encode(rig.driver->policy()), driver::encode(opened->policy));
}

TEST(NativeScopeOpening, RequestsOfTheWrongShapeAreRefusedBeforeAnythingIsSent) {
  struct Case {
    std::string name;
    std::function<void(NativeScopeRequest&)> change;
  };
  const std::vector<Case> cases = {
      {"listener not loopback",
       [](NativeScopeRequest& r) {
         r.listener = api_types::SocketAddress::ipv4({10, 0, 0, 1}, r.listener.port);
       }},
      {"listener port 0", [](NativeScopeRequest& r) { r.listener.port = 0; }},
      {"scope token 0", [](NativeScopeRequest& r) { r.scope_token = 0; }},
      {"grant of 0 ms", [](NativeScopeRequest& r) { r.grant = 0ms; }},
      {"grant above 30 s", [](NativeScopeRequest& r) { r.grant = 30001ms; }},
      {"path without its NUL", [](NativeScopeRequest& r) { r.app.resize(r.app.size() - 2); }},
      {"path not rooted", [](NativeScopeRequest& r) { r.app[0] = 'g'; }},
      {"descriptor too short", [](NativeScopeRequest& r) { r.sd.resize(47); }},
  };
  for (const auto& c : cases) {
    testing::EndpointRig rig;
    ASSERT_TRUE(rig.failure.empty()) << rig.failure;
    auto request = rig.scope_request();
    c.change(request);
    auto opened = open_native_scope(rig.native_device, request);
    ASSERT_FALSE(opened.ok()) << c.name;
    EXPECT_EQ(opened.error(), native_redemption_error()) << c.name;
    EXPECT_EQ(rig.device->inputs().size(), 0u) << c.name;
  }
}

TEST(NativeScopeGrantRenewal, MovesTheDeadlineAndSequenceOnAtEachAcknowledgedRefresh) {
  testing::EndpointRig rig;
  ASSERT_TRUE(rig.failure.empty()) << rig.failure;
  auto opened = open_native_scope(rig.native_device, rig.scope_request());
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  auto grant = native_scope_grant(11, *opened);
  auto deadline = grant.deadline;
  for (std::uint64_t round = 1; round <= 2; ++round) {
    auto left = renew_native_scope_grant(rig.native_device, grant, 25s);
    ASSERT_TRUE(left.ok()) << left.error().text;
    EXPECT_EQ(grant.sequence, 1 + round);
    EXPECT_GT(grant.deadline, deadline);
    EXPECT_LE(*left, 25s - 100ms);
    deadline = grant.deadline;
  }
  EXPECT_EQ(rig.driver->grant_refreshes(), 2u);
  EXPECT_EQ(rig.driver->last_grant_ms(), 25000u);
}

TEST(NativeScopeGrantRenewal, ARefusedOrWrongRenewalClosesTheGrant) {
  struct Case {
    std::string name;
    std::chrono::nanoseconds length;
    testing::FakeEndpointDriver::Faults faults;
    bool sent;
  };
  const std::vector<Case> cases = {
      {"a fraction of a millisecond", 1500us, {}, false},
      {"0 ms", 0ms, {}, false},
      {"30,001 ms", 30001ms, {}, false},
      {"nothing left after the margin", 1ms, {}, true},
      {"refused by the driver", 5s, {.grant_refresh_refused = true}, true},
      {"sequence not moved on", 5s, {.grant_refresh_repeats_sequence = true}, true},
  };
  for (const auto& c : cases) {
    testing::EndpointRig rig;
    ASSERT_TRUE(rig.failure.empty()) << rig.failure;
    auto opened = open_native_scope(rig.native_device, rig.scope_request());
    ASSERT_TRUE(opened.ok()) << opened.error().text;
    rig.driver->set_faults(c.faults);
    auto grant = native_scope_grant(11, *opened);
    const auto sent_before = rig.device->inputs().size();
    auto left = renew_native_scope_grant(rig.native_device, grant, c.length);
    ASSERT_FALSE(left.ok()) << c.name;
    // The driver's own refusal is handed on as the send's error.
    if (!c.faults.grant_refresh_refused) {
      EXPECT_EQ(left.error(), native_redemption_error()) << c.name;
    }
    EXPECT_TRUE(grant.closed) << c.name;
    EXPECT_EQ(grant.sequence, 1u) << c.name;
    EXPECT_EQ(rig.device->inputs().size() > sent_before, c.sent) << c.name;
    // Closed for good: nothing more is sent.
    const auto sent_after = rig.device->inputs().size();
    EXPECT_FALSE(renew_native_scope_grant(rig.native_device, grant, 5s).ok()) << c.name;
    EXPECT_EQ(rig.device->inputs().size(), sent_after) << c.name;
  }
}

}  // namespace
}  // namespace quorvan::v1_gen2_control
