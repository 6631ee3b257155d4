#include "v1_client_service/udp_capture.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "support/udp_captures.hpp"

namespace quorvan::v1_client_service {
namespace {

using namespace std::chrono_literals;
using test_support::good_capture;

const UdpInstant kNow = UdpInstant{} + 1000s;

std::array<std::uint8_t, 16> v6(std::initializer_list<std::uint8_t> head,
                                std::initializer_list<std::uint8_t> tail = {}) {
  std::array<std::uint8_t, 16> a{};
  std::copy(head.begin(), head.end(), a.begin());
  std::copy(tail.begin(), tail.end(), a.end() - static_cast<std::ptrdiff_t>(tail.size()));
  return a;
}

TEST(UdpCapture, UsabilityRefusesEachBrokenField) {
  struct Case {
    const char* name;
    std::function<void(UdpCapture&)> change;
    bool usable;
  };
  const std::vector<Case> cases = {
      {"good", [](UdpCapture&) {}, true},
      {"deadline equal to now", [](UdpCapture& c) { c.validity_deadline = kNow; }, false},
      {"scope key half zero", [](UdpCapture& c) { c.scope.key_b = 0; }, false},
      {"flow key half zero", [](UdpCapture& c) { c.flow.key_a = 0; }, false},
      {"local port zero", [](UdpCapture& c) { c.local_port = 0; }, false},
      {"family 5", [](UdpCapture& c) { c.family = 5; }, false},
      {"local 0.x", [](UdpCapture& c) { c.local_address[0] = 0; }, false},
      {"local 224.x", [](UdpCapture& c) { c.local_address[0] = 224; }, false},
      {"local 223.255.255.255",
       [](UdpCapture& c) { c.local_address = {223, 255, 255, 255}; }, true},
      {"ipv4 with tail bytes", [](UdpCapture& c) { c.remote_address[9] = 1; }, false},
      {"remote port 25", [](UdpCapture& c) { c.remote_port = 25; }, false},
      {"remote port 0", [](UdpCapture& c) { c.remote_port = 0; }, false},
      {"remote private", [](UdpCapture& c) { c.remote_address = {192, 168, 1, 1}; }, false},
      {"exit tag zero", [](UdpCapture& c) { c.exit_tag = {}; }, false},
      {"generations differ", [](UdpCapture& c) { c.flow.generation = 4; }, false},
      {"ipv6 good",
       [](UdpCapture& c) {
         c.family = 6;
         c.local_address = v6({0x24, 0x00, 0xcb, 0x00}, {2});
         c.remote_address = v6({0x26, 0x06, 0x47, 0x00}, {1});
       },
       true},
      {"ipv6 local mapped",
       [](UdpCapture& c) {
         c.family = 6;
         c.local_address = v6({}, {0xff, 0xff, 10, 0, 0, 2});
         c.remote_address = v6({0x26, 0x06, 0x47, 0x00}, {1});
       },
       false},
      {"ipv6 local link-local",
       [](UdpCapture& c) {
         c.family = 6;
         c.local_address = v6({0xfe, 0x80}, {2});
         c.remote_address = v6({0x26, 0x06, 0x47, 0x00}, {1});
       },
       false},
      {"ipv6 local loopback",
       [](UdpCapture& c) {
         c.family = 6;
         c.local_address = v6({}, {1});
         c.remote_address = v6({0x26, 0x06, 0x47, 0x00}, {1});
       },
       false},
      {"ipv6 remote mapped public is judged as ipv4",
       [](UdpCapture& c) {
         c.family = 6;
         c.local_address = v6({0x24, 0x00, 0xcb, 0x00}, {2});
         c.remote_address = v6({}, {0xff, 0xff, 93, 184, 216, 34});
       },
       true},
      {"ipv6 remote mapped private",
       [](UdpCapture& c) {
         c.family = 6;
         c.local_address = v6({0x24, 0x00, 0xcb, 0x00}, {2});
         c.remote_address = v6({}, {0xff, 0xff, 10, 1, 1, 1});
       },
       false},
  };
  for (const auto& c : cases) {
    auto capture = good_capture(kNow);
    c.change(capture);
    EXPECT_EQ(udp_capture_usable(capture, kNow), c.usable) << c.name;
  }
}

TEST(UdpCapture, OnlyDispositionsZeroAndThreeAreRelayable) {
  for (std::uint32_t disposition : {0u, 1u, 2u, 3u, 4u}) {
    auto capture = good_capture(kNow);
    capture.native_record = test_support::native_udp_record(disposition);
    EXPECT_EQ(capture_relayable(capture), disposition == 0 || disposition == 3) << disposition;
  }
  auto without = good_capture(kNow);
  without.native_record.reset();
  EXPECT_FALSE(capture_relayable(without));
}

struct ScriptedScope final : UdpCaptureScope {
  base::Status verified;
  base::Result<UdpInstant> lease = kNow + 60s;
  std::shared_ptr<const void> owner = std::make_shared<int>(1);
  UdpRouteIdentity identity = test_support::route_identity_of(9);

  base::Status verify_native_udp_capture(std::span<const std::uint8_t>) override {
    return verified;
  }
  base::Result<UdpInstant> live_native_lease_deadline() override { return lease; }
  std::shared_ptr<const void> native_owner() const override { return owner; }
  const UdpRouteIdentity& route_identity() const override { return identity; }
  UdpScopeBinding scope_binding() const override { return {11, 12, 3}; }
};

CapturedDatagram datagram(UdpInstant bound) {
  CapturedDatagram d;
  d.native_record = test_support::native_udp_record(0, 0x33);
  d.capture_bound = bound;
  d.flow = {21, 22, 3, 7, 8};
  d.local_address = {10, 0, 0, 2};
  d.remote_address = {93, 184, 216, 34};
  d.local_port = 50000;
  d.remote_port = 27015;
  d.family = 4;
  return d;
}

TEST(UdpCapture, AdmissionTakesTheScopeAndTheEarlierDeadline) {
  ScriptedScope scope;
  auto accepted = accept_native_udp_capture(scope, datagram(kNow + 120s), kNow);
  ASSERT_TRUE(accepted.ok()) << accepted.error().message;
  ASSERT_TRUE(accepted->has_value());
  const auto& capture = **accepted;
  EXPECT_EQ(capture.validity_deadline, kNow + 60s);  // the lease ends first
  EXPECT_EQ(capture.capture_bound, kNow + 120s);
  EXPECT_EQ(capture.exit_tag, test_support::exit_tag_of(0x33));
  EXPECT_EQ(capture.route_identity, scope.identity);
  EXPECT_EQ(capture.native_owner, scope.owner);
  EXPECT_FALSE(udp_capture_usable(capture, kNow + 60s));

  auto late = accept_native_udp_capture(scope, datagram(kNow), kNow);
  ASSERT_TRUE(late.ok());
  EXPECT_FALSE(late->has_value()) << "a capture at its bound is unusable";
}

TEST(UdpCapture, AdmissionReturnsTheNativeRefusalsUnchanged) {
  ScriptedScope refused;
  refused.verified = base::fail("native record refused");
  auto a = accept_native_udp_capture(refused, datagram(kNow + 10s), kNow);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().message, "native record refused");

  ScriptedScope lapsed;
  lapsed.lease = base::fail("native lease not live");
  auto b = accept_native_udp_capture(lapsed, datagram(kNow + 10s), kNow);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().message, "native lease not live");
}

}  // namespace
}  // namespace quorvan::v1_client_service
