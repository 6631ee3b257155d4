#include "v1_gen2_tcp/relay_permit.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "testing/rigs/gen2_permits.hpp"

namespace quorvan::v1_gen2_tcp {
namespace {

using namespace std::chrono_literals;
using testing::PermitFields;

v1_data_plane::TicketClockEstimate local_clock(std::uint64_t at_ms) {
  v1_data_plane::TicketClockEstimate estimate;
  estimate.earliest = at_ms;
  estimate.latest = at_ms;
  return estimate;
}

v1_data_plane::TicketClockEstimate control_plane(std::uint64_t at_ms) {
  auto estimate = local_clock(at_ms);
  estimate.reference = v1_data_plane::ClockReference::control_plane;
  return estimate;
}

TEST(RelayPermitShape, EachRuleRefusesWithItsOwnText) {
  struct Case {
    std::string name;
    std::function<void(PermitFields&)> change;
    std::string refusal;  // empty: the shape passes
  };
  auto v6 = [](std::initializer_list<std::uint8_t> head, std::initializer_list<std::uint8_t> tail) {
    std::array<std::uint8_t, 16> bytes{};
    std::size_t i = 0;
    for (auto b : head) bytes[i++] = b;
    i = 16 - tail.size();
    for (auto b : tail) bytes[i++] = b;
    return api_types::SocketAddress::ipv6(bytes, 443);
  };
  const std::vector<Case> cases = {
      {"good", [](PermitFields&) {}, ""},
      {"record broken", [](PermitFields& f) { f.endpoint.scope = 0; }, "EPB ticket"},
      {"no forwarding authority", [](PermitFields& f) { f.endpoint.authority = 1; },
       "candidate cannot forward"},
      {"no service certificate", [](PermitFields& f) { f.service_certificate = {}; },
       "EPB TLS identity"},
      {"no exit certificate", [](PermitFields& f) { f.exit_certificate = {}; },
       "EPB TLS identity"},
      {"no incarnation", [](PermitFields& f) { f.exit_incarnation = {}; }, "EPB TLS identity"},
      {"window of 10 s", [](PermitFields& f) { f.expires_unix_ms = f.issued_unix_ms + 10000; },
       ""},
      {"window of 10.001 s",
       [](PermitFields& f) { f.expires_unix_ms = f.issued_unix_ms + 10001; },
       "EPB lease/sequence"},
      {"empty window", [](PermitFields& f) { f.expires_unix_ms = f.issued_unix_ms; },
       "EPB lease/sequence"},
      {"sequence zero", [](PermitFields& f) { f.sequence = 0; }, "EPB lease/sequence"},
      {"reserved byte", [](PermitFields& f) { f.reserved[4] = 1; }, "EPB ingress shape"},
      {"port zero", [](PermitFields& f) { f.ingress.port = 0; }, "EPB ingress shape"},
      {"IPv4 padding", [](PermitFields& f) { f.ingress.ip.octets[7] = 1; },
       "EPB ingress padding"},
      {"IPv4 multicast",
       [](PermitFields& f) { f.ingress = api_types::SocketAddress::ipv4({224, 0, 0, 1}, 443); },
       "EPB ingress address"},
      {"IPv4 zero",
       [](PermitFields& f) { f.ingress = api_types::SocketAddress::ipv4({0, 0, 0, 0}, 443); },
       "EPB ingress address"},
      {"IPv4 240.0.0.1",
       [](PermitFields& f) { f.ingress = api_types::SocketAddress::ipv4({240, 0, 0, 1}, 443); },
       ""},
      {"IPv6 mapped", [&](PermitFields& f) { f.ingress = v6({}, {0xFF, 0xFF, 10, 0, 0, 1}); },
       "EPB scoped/mapped ingress"},
      {"IPv6 link-local", [&](PermitFields& f) { f.ingress = v6({0xFE, 0x80}, {1}); },
       "EPB scoped/mapped ingress"},
      {"IPv6 multicast", [&](PermitFields& f) { f.ingress = v6({0xFF, 0x02}, {1}); },
       "EPB ingress address"},
      {"IPv6 unspecified", [&](PermitFields& f) { f.ingress = v6({}, {}); },
       "EPB ingress address"},
      {"IPv6 loopback", [&](PermitFields& f) { f.ingress = v6({}, {1}); }, ""},
  };
  for (const auto& c : cases) {
    auto fields = testing::good_permit_fields();
    c.change(fields);
    auto shaped = check_relay_permit_shape(testing::permit_bytes(fields));
    if (c.refusal.empty()) {
      EXPECT_TRUE(shaped.ok()) << c.name << ": " << (shaped ? "" : shaped.error().message);
    } else {
      ASSERT_FALSE(shaped.ok()) << c.name;
      EXPECT_EQ(shaped.error().message, c.refusal) << c.name;
    }
  }
}

TEST(RelayPermitShape, LengthIsCheckedFirst) {
  auto fields = testing::good_permit_fields();
  fields.endpoint.authority = 1;
  for (std::size_t size : {639u, 641u}) {
    auto bytes = testing::permit_bytes(fields);
    bytes.resize(size);
    auto shaped = check_relay_permit_shape(bytes);
    ASSERT_FALSE(shaped.ok());
    EXPECT_EQ(shaped.error().message, "EPB permit length");
  }
}

struct Checked {
  testing::PermitSigner signer;
  PermitVerifier verifier{signer.public_key()};
  PermitFields fields = testing::good_permit_fields(8000);

  base::Status check(const std::vector<std::uint8_t>& bytes,
                     const v1_data_plane::TicketClockEstimate& estimate) {
    auto shaped = check_relay_permit_shape(bytes);
    if (!shaped) return base::fail(shaped.error());
    return check_relay_permit(*shaped, verifier, fields.service_certificate,
                              fields.exit_certificate, estimate);
  }
};

TEST(RelayPermitCheck, SignatureWindowAndIdentitiesAreEachRefused) {
  Checked c;
  const auto issued = c.fields.issued_unix_ms;
  EXPECT_TRUE(c.check(c.signer.sign(c.fields), local_clock(issued + 1000)).ok());

  auto tampered = c.signer.sign(c.fields);
  tampered[600] ^= 1;
  EXPECT_EQ(c.check(tampered, local_clock(issued + 1000)).error().message, "permit signature");

  testing::PermitSigner other;
  EXPECT_EQ(c.check(other.sign(c.fields), local_clock(issued + 1000)).error().message,
            "permit signature");

  auto expired = c.check(c.signer.sign(c.fields), local_clock(issued + 9000));
  ASSERT_FALSE(expired.ok());
  EXPECT_EQ(expired.error().message.rfind("EPB expired/future (ticket not currently valid", 0), 0u)
      << expired.error().message;

  Checked wrong_exit;
  auto pinned = wrong_exit.fields;
  pinned.exit_certificate[0] ^= 1;
  EXPECT_EQ(wrong_exit.check(wrong_exit.signer.sign(pinned), local_clock(issued + 1000))
                .error()
                .message,
            "EPB TLS identity mismatch");

  c.verifier.stop();
  EXPECT_EQ(c.check(c.signer.sign(c.fields), local_clock(issued + 1000)).error().message,
            "verifier stopped");
}

TEST(RelayPermitCheck, StartToleranceAppliesOnlyToControlPlaneTime) {
  Checked c;
  const auto bytes = c.signer.sign(c.fields);
  const auto early = c.fields.issued_unix_ms - 2000;
  EXPECT_TRUE(c.check(bytes, control_plane(early)).ok());
  EXPECT_FALSE(c.check(bytes, local_clock(early)).ok());
  // The tolerance never reaches past the expiry.
  EXPECT_FALSE(c.check(bytes, control_plane(c.fields.expires_unix_ms)).ok());
}

TEST(ReceiptBinding, EveryRowMustHold) {
  auto fields = testing::good_permit_fields();
  auto permit = check_relay_permit_shape(testing::permit_bytes(fields));
  ASSERT_TRUE(permit.ok());
  const auto record = permit->endpoint_record();
  ReceiptBinding good{};
  const auto digest = driver::epb_record_digest(permit->endpoint);
  std::copy(digest.begin(), digest.end(), good.begin());
  std::copy_n(record.begin() + 344, 16, good.begin() + 32);
  std::copy_n(record.begin() + 360, 16, good.begin() + 48);
  std::copy_n(record.begin() + 360, 16, good.begin() + 64);
  std::copy(fields.exit_incarnation.begin(), fields.exit_incarnation.end(), good.begin() + 80);
  good[100] = 7;
  std::copy(fields.service_certificate.begin(), fields.service_certificate.end(),
            good.begin() + 112);
  EXPECT_TRUE(check_receipt_binding(good, *permit).ok());
  for (std::size_t at : {0u, 40u, 50u, 70u, 90u, 120u, 143u}) {
    auto spoiled = good;
    spoiled[at] ^= 0x5A;
    auto bound = check_receipt_binding(spoiled, *permit);
    ASSERT_FALSE(bound.ok()) << at;
    EXPECT_EQ(bound.error().message, "EPB receipt binding") << at;
  }
  auto no_nonce = good;
  std::fill(no_nonce.begin() + 96, no_nonce.begin() + 112, 0);
  EXPECT_FALSE(check_receipt_binding(no_nonce, *permit).ok());
}

TEST(EndpointDeadline, MustLieAheadAndWithinTenSeconds) {
  const auto now = std::chrono::steady_clock::now();
  const auto far = now + 1h;
  EXPECT_EQ(*endpoint_deadline(now, 10s, far), now + 10s);
  EXPECT_EQ(*endpoint_deadline(now, 10s, now + 3s), now + 3s);
  EXPECT_EQ(endpoint_deadline(now, 0ms, far).error().message, "EPB native deadline");
  EXPECT_EQ(endpoint_deadline(now, 5s, now).error().message, "EPB native deadline");
  const auto just_past = now + 10s + 1ns;
  EXPECT_EQ(endpoint_deadline(now, std::chrono::milliseconds(10'001), just_past).error().message,
            "EPB native deadline");
}

}  // namespace
}  // namespace quorvan::v1_gen2_tcp
