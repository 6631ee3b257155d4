#include "driver/endpoint_records.hpp"
#include "testing/ids.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace quorvan::driver {
namespace {

using namespace std::chrono_literals;

using quorvan::testing::id16;
Bytes32 b32(std::uint8_t seed) {
  Bytes32 out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(seed + i);
  return out;
}
Address v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return Address{a, b, c, d};
}
Address v6(std::initializer_list<std::uint8_t> bytes) {
  Address out{};
  std::size_t i = 0;
  for (auto b : bytes) out[i++] = b;
  return out;
}
Address v6_tail(std::initializer_list<std::uint8_t> tail) {
  Address out{};
  std::size_t i = 16 - tail.size();
  for (auto b : tail) out[i++] = b;
  return out;
}

// A scope's policy, a candidate for one of its connections and the binding the driver issues.
struct Road {
  Epw1 policy;
  Epc1 candidate;
  Epb1 binding;
  RedemptionExpectations expected;
  Era1 reply;

  Road() {
    const auto ingress = api_types::SocketAddress::ipv4({8, 8, 4, 4}, 443);
    binding.family = 4;
    binding.driver = id16(1);
    binding.service = id16(2);
    binding.app = b32(3);
    binding.descriptor = b32(4);
    binding.account = id16(5);
    binding.account_session = id16(6);
    binding.scope = 11;
    binding.policy = 12;
    binding.policy_value_2 = 13;
    binding.listener = 14;
    binding.policy_value_4 = 15;
    binding.policy_value_5 = 16;
    binding.flow = 17;
    binding.receipt = 18;
    binding.source_address = v4(127, 0, 0, 1);
    binding.destination_address = v4(8, 8, 8, 8);
    binding.source_port = 50000;
    binding.destination_port = 27015;
    binding.compartment = 1;
    binding.redemption_value_a = id16(20);
    binding.redemption_value_b = id16(21);
    binding.redemption_value_c = id16(22);
    binding.target_key = id16(23);
    binding.target_address = v4(1, 1, 1, 1);
    binding.lease_until = 99;
    binding.target_binding = b32(24);
    binding.session_value = 25;

    candidate.family = 4;
    candidate.driver = binding.driver;
    candidate.service = binding.service;
    candidate.scope = binding.scope;
    candidate.policy = binding.policy;
    candidate.listener = binding.listener;
    candidate.flow = binding.flow;
    candidate.receipt = binding.receipt;
    candidate.listener_endpoint = 30;
    candidate.nonce = id16(31);
    candidate.destination_address = binding.destination_address;
    candidate.destination_port = binding.destination_port;
    candidate.listener_port = 40000;
    candidate.compartment = binding.compartment;
    candidate.expiry = 77;
    candidate.listener_address = v4(127, 0, 0, 1);
    policy = *derive_policy_window(binding, candidate, ingress);
    candidate.policy_window_digest = policy_window_digest(policy);
    binding.candidate_digest = candidate_digest(candidate);
    binding.candidate_nonce = candidate.nonce;

    expected = {5,
                6,
                40,
                41,
                binding.redemption_value_a,
                binding.redemption_value_b,
                binding.redemption_value_c,
                ingress,
                api_types::SocketAddress::ipv4({127, 0, 0, 1}, candidate.listener_port),
                api_types::SocketAddress::ipv4({127, 0, 0, 1}, binding.source_port)};
    reply.request_id = 5;
    reply.receipt = binding.receipt;
    reply.renewal = 6;
    reply.remaining_ms = 10000;
    reply.proxy_endpoint = 40;
    reply.peer_endpoint = 41;
    seal();
  }
  void seal() {
    const Bytes bytes = encode(binding);
    std::copy(bytes.begin(), bytes.end(), reply.endpoint.begin());
  }
  base::Result<AcceptedRedemption> accept(bool with_policy = true,
                                          std::span<const NativeTarget> targets = {}) const {
    return accept_redemption(encode(reply), candidate, expected,
                             with_policy ? std::optional<Epw1>(policy) : std::nullopt, targets);
  }
};

TEST(EndpointRecords, BindingShapeAndAddressRules) {
  const Road road;
  const Bytes good = encode(road.binding);
  ASSERT_TRUE(validate_epb(good).ok()) << validate_epb(good).error().message;
  auto variant = [&](const std::function<void(Epb1&)>& change) {
    Epb1 b = road.binding;
    change(b);
    return encode(b);
  };
  auto at = [&](std::size_t offset, std::uint8_t value) {
    Bytes b = good;
    b[offset] = value;
    return b;
  };
  struct Case {
    std::string name;
    Bytes bytes;
    bool accepted;
  };
  std::vector<Case> cases = {
      {"447 bytes", Bytes(good.begin(), good.end() - 1), false},
      {"449 bytes",
       [&] {
         Bytes b = good;
         b.push_back(0);
         return b;
       }(),
       false},
      {"length field 447", at(6, 0xBF), false},
      {"authority 0", at(9, 0), false},
      {"authority 3", at(9, 3), false},
      {"authority 1", at(9, 1), true},
      {"family 5", at(10, 5), false},
      {"protocol 17", at(11, 17), false},
      {"unused field set", at(210, 9), true},
      {"reserved 256", at(256, 1), false},
      {"destination 192.0.2.1", variant([](auto& b) { b.destination_address = v4(192, 0, 2, 1); }),
       false},
      {"destination 198.51.100.1",
       variant([](auto& b) { b.destination_address = v4(198, 51, 100, 1); }), false},
      {"destination 10.0.0.1", variant([](auto& b) { b.destination_address = v4(10, 0, 0, 1); }),
       false},
      {"source 0.0.0.0", variant([](auto& b) { b.source_address = v4(0, 0, 0, 0); }), false},
      {"source 224.0.0.1", variant([](auto& b) { b.source_address = v4(224, 0, 0, 1); }), false},
      {"target 10.1.1.1 passes the source rule",
       variant([](auto& b) { b.target_address = v4(10, 1, 1, 1); }), true},
  };
  // The thirteen ranges that must hold a non-zero byte.
  for (std::size_t from : {16, 32, 48, 80, 112, 128, 264, 280, 296, 312, 344, 384, 400}) {
    const std::size_t size = (from == 48 || from == 80 || from == 312 || from == 400) ? 32 : 16;
    Bytes b = good;
    std::fill(b.begin() + static_cast<std::ptrdiff_t>(from),
              b.begin() + static_cast<std::ptrdiff_t>(from + size), 0);
    cases.push_back({"zero range at " + std::to_string(from), b, false});
  }
  for (const auto& c : cases) EXPECT_EQ(validate_epb(c.bytes).ok(), c.accepted) << c.name;

  // IPv6 addresses.
  Epb1 six = road.binding;
  six.family = 6;
  six.source_address = v6_tail({1});
  six.target_address = v6({0x26, 0x06, 0x47, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2});
  six.destination_address = v6({0x26, 0x06, 0x47, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  EXPECT_TRUE(validate_epb(encode(six)).ok());
  const Address refused_sources[] = {v6({0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
                                     v6({0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
                                     Address{}, v6_tail({0xFF, 0xFF, 1, 2, 3, 4})};
  for (const auto& source : refused_sources) {
    Epb1 b = six;
    b.source_address = source;
    EXPECT_FALSE(validate_epb(encode(b)).ok());
  }
  six.destination_address = v6({0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  EXPECT_FALSE(validate_epb(encode(six)).ok());
}

TEST(EndpointRecords, DigestCoversEveryByte) {
  const Road road;
  Epb1 changed = road.binding;
  changed.unused[0] = 1;
  EXPECT_NE(epb_record_digest(changed), epb_record_digest(road.binding));
  EXPECT_EQ(encode(*validate_epb(encode(changed))), encode(changed));
}

TEST(EndpointRecords, CandidateListenerAndLocalAddresses) {
  const Road road;
  ASSERT_TRUE(validate_candidate(encode(road.candidate)).ok());
  struct Case {
    const char* name;
    std::uint8_t family;
    Address listener;
    Address local;
    bool accepted;
  };
  const Case cases[] = {
      {"v4 local 127.0.0.2", 4, v4(127, 0, 0, 1), v4(127, 0, 0, 2), true},
      {"v4 local 10.0.0.1", 4, v4(127, 0, 0, 1), v4(10, 0, 0, 1), false},
      {"v6 listener ::2", 6, v6_tail({2}), Address{}, false},
      {"v6 local ::1", 6, v6_tail({1}), v6_tail({1}), true},
      {"v6 local all zero", 6, v6_tail({1}), Address{}, true},
  };
  for (const auto& c : cases) {
    Epc1 e = road.candidate;
    e.family = c.family;
    if (c.family == 6) {
      e.destination_address = v6({0x26, 0x06, 0x47, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
    }
    e.listener_address = c.listener;
    e.local_address = c.local;
    EXPECT_EQ(validate_candidate(encode(e)).ok(), c.accepted) << c.name;
  }
}

TEST(EndpointRecords, PolicyWindowTakesOnlyAnIngressTheRecordsCanCarry) {
  const Road road;
  auto window = derive_policy_window(road.binding, road.candidate,
                                     api_types::SocketAddress::ipv4({8, 8, 4, 4}, 443));
  ASSERT_TRUE(window.ok());
  EXPECT_EQ(window->ingress_address, v4(8, 8, 4, 4));
  EXPECT_EQ(window->ingress_port, 443);
  const api_types::SocketAddress refused[] = {
      api_types::SocketAddress::ipv6(v6({0x26, 0x06, 0x47, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
                                     443),
      api_types::SocketAddress::ipv4({8, 8, 4, 4}, 0),
      api_types::SocketAddress::ipv4({10, 0, 0, 1}, 443),
  };
  for (const auto& ingress : refused) {
    EXPECT_FALSE(derive_policy_window(road.binding, road.candidate, ingress).ok());
  }
}

TEST(EndpointRecords, AcceptanceChecksTheWholeAnswer) {
  {
    const Road road;
    auto accepted = road.accept();
    ASSERT_TRUE(accepted.ok()) << accepted.error().message;
    EXPECT_EQ(accepted->renewal, 6u);
    EXPECT_EQ(accepted->lease, 10s);
    EXPECT_TRUE(road.accept(false).ok());  // through the policy window digest
  }
  struct Case {
    const char* name;
    std::function<void(Road&)> change;
    bool accepted;
  };
  const Case cases[] = {
      {"remaining 0", [](Road& r) { r.reply.remaining_ms = 0; }, false},
      {"remaining 10001", [](Road& r) { r.reply.remaining_ms = 10001; }, false},
      {"remaining 1", [](Road& r) { r.reply.remaining_ms = 1; }, true},
      {"authority 1",
       [](Road& r) {
         r.binding.authority = 1;
         r.seal();
       },
       false},
      {"peer is the listener endpoint",
       [](Road& r) {
         r.reply.peer_endpoint = 30;
         r.expected.peer_endpoint = 30;
       },
       false},
      {"other request id", [](Road& r) { r.reply.request_id = 9; }, false},
      {"other redemption value", [](Road& r) { r.expected.redemption_value_b = id16(90); }, false},
      {"other source", [](Road& r) { r.expected.source.port = 1; }, false},
      {"source with a zone", [](Road& r) { r.expected.source.zone = 3; }, false},
      {"listener of the other family", [](Road& r) { r.expected.listener.ip.v6 = true; }, false},
      {"held policy differs", [](Road& r) { r.policy.policy_value_5 = 99; }, false},
  };
  for (const auto& c : cases) {
    Road road;
    c.change(road);
    EXPECT_EQ(road.accept().ok(), c.accepted) << c.name;
  }
}

// A binding that names a non-default target of the scope redeems when the service holds the
// policy and the scope's targets; it cannot be proven from the digest alone.
TEST(EndpointRecords, NonDefaultScopeTargetRedeems) {
  Road road;
  const NativeTarget extra{id16(60), v4(2, 2, 2, 2), b32(61), v4(8, 8, 4, 4), 443, 4, 1};
  road.binding.target_key = extra.key;
  road.binding.target_address = extra.address;
  road.binding.target_binding = extra.binding;
  road.seal();
  EXPECT_FALSE(road.accept(true).ok());  // not among the scope's targets
  const NativeTarget targets[] = {extra};
  auto accepted = road.accept(true, targets);
  ASSERT_TRUE(accepted.ok()) << accepted.error().message;
  EXPECT_EQ(accepted->binding.target_key, extra.key);
  EXPECT_FALSE(road.accept(false, targets).ok());
}

TEST(EndpointRecords, LeaseRemaining) {
  EXPECT_EQ(lease_remaining(1000ms, 899ms), std::chrono::nanoseconds(1ms));
  EXPECT_EQ(lease_remaining(1000ms, 900ms), std::nullopt);
  EXPECT_EQ(lease_remaining(10000ms, 5s + 1ns), std::nullopt);
}

}  // namespace
}  // namespace quorvan::driver
