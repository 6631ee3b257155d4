#include "v1_client_service/udp_breaker.hpp"

#include <gtest/gtest.h>

#include "support/udp_captures.hpp"

namespace quorvan::v1_client_service {
namespace {

using namespace std::chrono_literals;

const UdpInstant kT0 = UdpInstant{} + 1000s;

TEST(UdpBreaker, OpensAfterThreeSecondsOfDropsWithoutAPause) {
  struct Case {
    std::chrono::milliseconds gap;
    bool opens;
  };
  for (const auto& c : {Case{1900ms, true}, Case{2000ms, false}}) {
    Gen2Scope scope{1};
    // A scope whose configuration is current, so the stop keeps the breaker as its origin.
    scope.configuration_deadline = std::chrono::steady_clock::now() + 1h;
    UdpBreaker breaker;
    const auto capture = test_support::good_capture(kT0);
    for (auto at = kT0; at <= kT0 + 4s; at += c.gap) {
      record_udp_drop(scope, breaker, &capture, "exit_capacity_drop", false, at);
    }
    EXPECT_EQ(scope.events.count("udp_breaker_open") > 0, c.opens) << c.gap.count();
    EXPECT_EQ(scope_stopping(scope), c.opens);
    if (c.opens) {
      auto status = scope.status.subscribe().borrow();
      ASSERT_TRUE(status);
      EXPECT_EQ(status->origin, ScopeStopOrigin::udp_breaker);
      EXPECT_EQ(status->operation, ScopeStopOp::udp_transport);
    }
  }
}

TEST(UdpBreaker, ExemptDropsAndCapturelessDrops) {
  Gen2Scope scope{1};
  UdpBreaker breaker;
  const auto capture = test_support::good_capture(kT0);
  for (auto at = kT0; at <= kT0 + 5s; at += 500ms) {
    record_udp_drop(scope, breaker, &capture, "route_udp_unavailable_drop", true, at);
    record_udp_drop(scope, breaker, nullptr, "relay_connect_failed_drop", false, at);
  }
  EXPECT_EQ(scope.events.count("route_udp_unavailable_drop"), 11u);
  EXPECT_EQ(scope.events.count("relay_connect_failed_drop"), 0u);
  EXPECT_EQ(scope.events.count("udp_breaker_open"), 0u);
  EXPECT_FALSE(scope_stopping(scope));
}

TEST(UdpBreaker, AFullMapDoesNotTrackANewFlow) {
  Gen2Scope scope{1};
  UdpBreaker breaker;
  auto capture = test_support::good_capture(kT0);
  for (std::uint64_t key = 1; key <= kBreakerKeys; ++key) {
    capture.flow.key_b = key;
    record_udp_drop(scope, breaker, &capture, "exit_capacity_drop", false, kT0 + 1s);
  }
  capture.flow.key_b = 9999;
  record_udp_drop(scope, breaker, &capture, "exit_capacity_drop", false, kT0 + 2s);
  EXPECT_EQ(scope.events.count("exit_capacity_drop"), kBreakerKeys + 1);
  EXPECT_FALSE(breaker.streaks.contains(9999));
  // Once the others have paused for 2 s they are pruned and the new flow is tracked.
  record_udp_drop(scope, breaker, &capture, "exit_capacity_drop", false, kT0 + 3s);
  EXPECT_TRUE(breaker.streaks.contains(9999));
  EXPECT_EQ(breaker.streaks.size(), 1u);
}

}  // namespace
}  // namespace quorvan::v1_client_service
