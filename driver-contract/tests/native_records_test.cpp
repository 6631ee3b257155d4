#include "driver/native_records.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>

#include "api_types/demo_loopback.hpp"
#include "base/little_endian.hpp"
#include "driver/native_codes.hpp"
#include "testing/ids.hpp"

namespace quorvan::driver {
namespace {

using quorvan::testing::id16;
Bytes32 b32(std::uint8_t seed) {
  Bytes32 out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(seed + i);
  return out;
}
Address v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return Address{a, b, c, d};
}
Address v6(std::initializer_list<std::uint8_t> prefix, std::uint8_t last = 1) {
  Address out{};
  std::size_t i = 0;
  for (auto b : prefix) out[i++] = b;
  out[15] = last;
  return out;
}
Address with_high(Address a) {
  a[5] = 1;
  return a;
}
std::uint64_t u64_at(const Bytes& b, std::size_t at) {
  return base::load_le<std::uint64_t>(b.data() + at);
}

Epw1 sample_policy() {
  Epw1 p;
  p.driver = id16(1);
  p.service = id16(2);
  p.app = b32(3);
  p.descriptor = b32(4);
  p.account = id16(5);
  p.account_session = id16(6);
  p.scope = 0x1111;
  p.policy = 0x2222;
  p.policy_value_2 = 3;
  p.listener = 4;
  p.policy_value_4 = 5;
  p.policy_value_5 = 6;
  p.session_value = 7;
  p.target_key = id16(8);
  p.target_address = v4(9, 9, 9, 9);
  p.target_binding = b32(10);
  p.listener_nonce = id16(11);
  p.listener_endpoint = 12;
  p.listening_local = v4(127, 0, 0, 1);
  p.listening_local_port = 4000;
  p.listening_family = 4;
  p.listening_compartment = 1;
  p.ingress_address = v4(8, 8, 4, 4);
  p.ingress_port = 443;
  return p;
}

NativeTarget default_target(const Epw1& p) {
  return {p.target_key,   p.target_address,   p.target_binding,       p.ingress_address,
          p.ingress_port, p.listening_family, p.listening_compartment};
}

Erq1 sample_redemption() {
  Erq1 r;
  r.request_id = 77;
  r.candidate[0] = 'E';
  r.candidate[1] = 'P';
  r.candidate[2] = 'C';
  r.candidate[3] = '1';
  r.candidate[4] = 1;
  r.candidate[7] = 1;  // length 256
  r.candidate[8] = 4;
  r.candidate[9] = 6;
  r.candidate[100] = 0xAB;
  r.proxy_endpoint = 5;
  r.peer_endpoint = 6;
  r.redemption_value_a = id16(1);
  r.redemption_value_b = id16(2);
  r.redemption_value_c = id16(3);
  r.ingress_remote = v4(1, 1, 1, 1);
  r.ingress_remote_port = 443;
  r.family = 4;
  r.proxy_local = v4(127, 0, 0, 1);
  r.proxy_local_port = 4000;
  r.proxy_remote = v4(127, 0, 0, 1);
  r.proxy_remote_port = 50000;
  return r;
}

// Every record encodes to its size and tag and decodes back to the same bytes.
struct RoundTrip {
  std::string name;
  Bytes bytes;
  std::size_t size;
  std::string_view tag;
  std::function<base::Result<Bytes>(const Bytes&)> again;
};

template <class R, class F>
std::function<base::Result<Bytes>(const Bytes&)> via(F decode) {
  return [decode](const Bytes& bytes) -> base::Result<Bytes> {
    base::Result<R> decoded = decode(ByteView(bytes));
    if (!decoded) return base::fail(decoded.error().message);
    return encode(*decoded);
  };
}

TEST(NativeRecords, EveryRecordRoundTrips) {
  Epw1 policy = sample_policy();
  Ept1 targets{5, policy, {default_target(policy)}};
  NativeTarget second = default_target(policy);
  second.key = id16(40);
  second.ingress_port = 444;
  targets.targets.push_back(second);
  Eqr2 diagnostics;
  diagnostics.request_id = 9;
  diagnostics.driver = id16(1);
  diagnostics.service = id16(2);
  diagnostics.session = id16(3);
  diagnostics.first = 4;
  diagnostics.last = 5;
  diagnostics.flags = 1;
  diagnostics.entries.resize(2);
  diagnostics.entries[1].bytes[78] = 31;
  RecoveryRecord fence;
  fence.fence = true;
  fence.request_id = 3;
  fence.nonce = id16(1);
  fence.driver_instance = id16(2);
  fence.recovery_session = id16(3);
  fence.installation = id16(4);
  fence.binding_identity = id16(5);
  fence.binding_digest = b32(6);
  fence.ceiling = 10;
  fence.floor = 9;
  fence.boot_id = 7;
  fence.boot_identity = id16(8);
  RecoveryRecord status;
  status.version = 1;
  status.request_id = 4;
  status.nonce = id16(9);
  Efr2 fenced;
  fenced.request_id = 3;
  fenced.kind = 2;
  fenced.nonce = id16(1);
  fenced.detail = 15;
  fenced.boot_identity = id16(7);

  const RoundTrip cases[] = {
      {"EPH1", encode(Eph1{id16(1)}), 32, "EPH1", via<Eph1>(decode_eph1)},
      {"ESB1", encode(Esb1{1, 4, Bytes{0x41, 0, 0, 0}, Bytes(68, 1)}), 104, "ESB1",
       via<Esb1>(decode_esb1)},
      {"ELS1", encode(Els1{2, 3, id16(4), v4(127, 1, 2, 3), 4000, 4, 1, 5}), 80, "ELS1",
       via<Els1>(decode_els1)},
      {"EPW1", encode(policy), 336, "EPW1", via<Epw1>(decode_epw1)},
      {"EPP1", encode(Epp1{3, policy, 30000, Bytes{0x41, 0, 0, 0}, Bytes(64, 2)}), 436, "EPP1",
       via<Epp1>(decode_epp1)},
      {"EGR1", encode(Egr1{4, 5, 6, 1}), 48, "EGR1", via<Egr1>(decode_egr1)},
      {"ERV1", encode(ScopeRecord{ScopeRecordKind::revoke, 5, 6}), 24, "ERV1",
       via<ScopeRecord>(
           [](ByteView b) { return decode_scope_record(ScopeRecordKind::revoke, b); })},
      {"EGS1", encode(ScopeRecord{ScopeRecordKind::status, 5, 6}), 24, "EGS1",
       via<ScopeRecord>(
           [](ByteView b) { return decode_scope_record(ScopeRecordKind::status, b); })},
      {"ERN1", encode(LeaseRecord{LeaseRecordKind::renewal, 1, 2, 3, 4, 5}), 48, "ERN1",
       via<LeaseRecord>(
           [](ByteView b) { return decode_lease_record(LeaseRecordKind::renewal, b); })},
      {"EQL1", encode(LeaseRecord{LeaseRecordKind::query, 1, 2, 3, 4, 5}), 48, "EQL1",
       via<LeaseRecord>([](ByteView b) { return decode_lease_record(LeaseRecordKind::query, b); })},
      {"EGF1", encode(LeaseRecord{LeaseRecordKind::refresh, 1, 2, 3, 4, 5}), 48, "EGF1",
       via<LeaseRecord>(
           [](ByteView b) { return decode_lease_record(LeaseRecordKind::refresh, b); })},
      {"ERQ1", encode(sample_redemption()), 416, "ERQ1", via<Erq1>(decode_erq1)},
      {"EBQ1", encode(ChallengeRecord{ChallengeKind::binding_epoch, 1, id16(2)}), 32, "EBQ1",
       via<ChallengeRecord>(
           [](ByteView b) { return decode_challenge(ChallengeKind::binding_epoch, b); })},
      {"PBQ1", encode(ChallengeRecord{ChallengeKind::binding_proof, 1, id16(2)}), 32, "PBQ1",
       via<ChallengeRecord>(
           [](ByteView b) { return decode_challenge(ChallengeKind::binding_proof, b); })},
      {"KBQ1", encode(ChallengeRecord{ChallengeKind::boot, 1, id16(2)}), 32, "KBQ1",
       via<ChallengeRecord>([](ByteView b) { return decode_challenge(ChallengeKind::boot, b); })},
      {"EPT1", encode(targets), 360 + 2 * 88, "EPT1", via<Ept1>(decode_ept1)},
      {"EQT2", encode(Eqt2{1, id16(2), 64, 16, 1}), 64, "EQT2", via<Eqt2>(decode_eqt2)},
      {"EFQ2", encode(fence), 192, "EFQ2", via<RecoveryRecord>(decode_recovery)},
      {"EFS1", encode(status), 32, "EFS1", via<RecoveryRecord>(decode_recovery)},
      {"EPN1", encode(Epn1{0x7F, id16(1), id16(2), id16(3), 10000, 5000, 256}), 96, "EPN1",
       via<Epn1>(decode_epn1)},
      {"EAK1", encode(Eak1{1, 0, 3, 4, 5, 6, 7, id16(8), id16(9)}), 96, "EAK1",
       via<Eak1>(decode_eak1)},
      {"ERA1", encode(Era1{1, 2, 3, 4, 5, 6, {}}), 512, "ERA1", via<Era1>(decode_era1)},
      {"EBR1", encode(Ebr1{1, 2, id16(3), id16(4), 5, id16(6)}), 96, "EBR1",
       via<Ebr1>(decode_ebr1)},
      {"PBR1", encode(Pbr1{1, 0xFFFF, id16(2), id16(3), id16(4), 0, 64, 5}), 128, "PBR1",
       via<Pbr1>(decode_pbr1)},
      {"EKB1", encode(Ekb1{1, id16(2), id16(30), id16(60), id16(4), 5, 6}), 128, "EKB1",
       via<Ekb1>(decode_ekb1)},
      {"EQR2", encode(diagnostics), 128 + 2 * 288, "EQR2", via<Eqr2>(decode_eqr2)},
      {"EFR2", encode(fenced), 208, "EFR2", via<Efr2>(decode_efr2)},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.bytes.size(), c.size) << c.name;
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(c.bytes.data()), 4), c.tag) << c.name;
    auto again = c.again(c.bytes);
    ASSERT_TRUE(again.ok()) << c.name << ": " << again.error().message;
    EXPECT_EQ(*again, c.bytes) << c.name;
  }
}

TEST(NativeRecords, FieldsSitWhereTheLayoutPutsThem) {
  Bytes els = encode(Els1{0x0102, 0x0304, id16(4), v4(127, 1, 2, 3), 0x0FA0, 4, 9, 0x0506});
  EXPECT_EQ(u64_at(els, 8), 0x0102u);
  EXPECT_EQ(u64_at(els, 16), 0x0304u);
  EXPECT_EQ(els[48], 127);
  EXPECT_EQ(els[64], 0xA0);
  EXPECT_EQ(els[65], 0x0F);
  EXPECT_EQ(els[66], 4);
  EXPECT_EQ(u64_at(els, 72), 0x0506u);
  Bytes epw = encode(sample_policy());
  EXPECT_EQ(u64_at(epw, 136), 0x1111u);
  EXPECT_EQ(u64_at(epw, 144), 0x2222u);
  EXPECT_EQ(epw[298], 4);
  EXPECT_EQ(epw[304], 8);
  Bytes cap = encode(CapabilityRecord{0x02000000, 0xFE001, id16(1), 1024, 64, 4096, 0});
  EXPECT_EQ(cap[0], 5);
  EXPECT_EQ(cap[2], 72);
  EXPECT_EQ(cap[7], 0x02);
  EXPECT_EQ(u64_at(cap, 8), 0xFE001u);
  auto decoded_cap = decode_capability(cap);
  ASSERT_TRUE(decoded_cap.ok());
  EXPECT_EQ(decoded_cap->max_endpoints, 4096u);
  Bytes eph = encode(Eph1{id16(1)});
  EXPECT_EQ(Bytes(eph.begin(), eph.begin() + 8), (Bytes{'E', 'P', 'H', '1', 1, 0, 32, 0}));
}

// A mutation of a valid record and whether the decoder must still accept it.
struct Mutation {
  std::string name;
  Bytes bytes;
  bool accepted;
};

void expect_mutations(const std::vector<Mutation>& cases,
                      const std::function<bool(const Bytes&)>& decodes) {
  for (const auto& c : cases) EXPECT_EQ(decodes(c.bytes), c.accepted) << c.name;
}

Bytes with(Bytes bytes, std::size_t at, std::uint8_t value) {
  bytes[at] = value;
  return bytes;
}

TEST(NativeRecords, HandshakeAndBindingShapes) {
  Bytes eph = encode(Eph1{id16(1)});
  expect_mutations({{"eph1", eph, true},
                    {"request id", with(eph, 8, 1), false},
                    {"zero nonce", encode(Eph1{}), false},
                    {"version", with(eph, 4, 2), false},
                    {"length", with(eph, 6, 31), false}},
                   [](const Bytes& b) { return decode_eph1(b).ok(); });

  auto esb = [](std::size_t app, std::size_t sd, bool terminated = true) {
    Bytes app_bytes(app, 0x41);
    if (terminated && app >= 2) app_bytes[app - 1] = app_bytes[app - 2] = 0;
    return encode(Esb1{1, 0, app_bytes, Bytes(sd, 1)});
  };
  expect_mutations({{"smallest", esb(4, 48), true},
                    {"largest", esb(4096, 4096), true},
                    {"app not terminated", esb(8, 48, false), false},
                    {"app odd", esb(5, 48), false},
                    {"app 2", esb(2, 48), false},
                    {"app 4098", esb(4098, 48), false},
                    {"sd 47", esb(4, 47), false},
                    {"sd 4097", esb(4, 4097), false},
                    {"family 5", with(esb(4, 48), 16, 5), false},
                    {"reserved", with(esb(4, 48), 28, 1), false},
                    {"request id 0", with(esb(4, 48), 8, 0), false}},
                   [](const Bytes& b) { return decode_esb1(b).ok(); });
}

TEST(NativeRecords, ListenerClaimAddresses) {
  auto els = [](std::uint8_t family, Address local) {
    return encode(Els1{1, 2, id16(3), local, 4000, family, 0, 5});
  };
  expect_mutations(
      {{"127.1.2.3", els(4, v4(127, 1, 2, 3)), true},
       {"128.0.0.1", els(4, v4(128, 0, 0, 1)), false},
       {"127.0.0.1 byte 5", with(els(4, v4(127, 0, 0, 1)), 48 + 5, 1), false},
       {"::1", els(6, v6({})), true},
       {"::2", els(6, v6({}, 2)), false},
       {"family 5", els(5, v4(127, 0, 0, 1)), false},
       {"port 0", with(with(els(4, v4(127, 0, 0, 1)), 64, 0), 65, 0), false},
       {"reserved 67", with(els(4, v4(127, 0, 0, 1)), 67, 1), false},
       {"scope 0", encode(Els1{1, 2, id16(3), v4(127, 0, 0, 1), 4000, 4, 0, 0}), false}},
      [](const Bytes& b) { return decode_els1(b).ok(); });
}

TEST(NativeRecords, GrantLengthsAreBounded) {
  for (auto [grant, accepted] :
       {std::pair{0u, false}, {1u, true}, {30000u, true}, {30001u, false}}) {
    EXPECT_EQ(decode_egr1(encode(Egr1{1, 2, 3, grant})).ok(), accepted) << grant;
    EXPECT_EQ(
        decode_epp1(encode(Epp1{1, sample_policy(), grant, Bytes{0x41, 0, 0, 0}, Bytes(64, 1)}))
            .ok(),
        accepted)
        << grant;
  }
  Bytes epp = encode(Epp1{1, sample_policy(), 10, Bytes{0x41, 0, 0, 0}, Bytes(64, 1)});
  expect_mutations({{"policy scope 0",
                     [&] {
                       Bytes b = epp;
                       for (std::size_t i = 0; i < 8; ++i) b[16 + 136 + i] = 0;
                       return b;
                     }(),
                     false},
                    {"policy reserved", with(epp, 16 + 330, 1), false},
                    {"policy tag", with(epp, 16, 'X'), false},
                    {"reserved", with(epp, 364, 1), false}},
                   [](const Bytes& b) { return decode_epp1(b).ok(); });
}

TEST(NativeRecords, ScopeTargetsMustBeAConsistentSet) {
  Epw1 policy = sample_policy();
  NativeTarget other = default_target(policy);
  other.key = id16(50);
  other.ingress_port = 444;
  auto ept = [&](std::vector<NativeTarget> targets) { return encode(Ept1{1, policy, targets}); };
  NativeTarget same_key = other;
  same_key.key = policy.target_key;
  NativeTarget same_ingress = other;
  same_ingress.ingress_port = policy.ingress_port;
  NativeTarget private_ingress = other;
  private_ingress.ingress_address = v4(10, 0, 0, 1);
  NativeTarget other_family = other;
  other_family.family = 6;
  NativeTarget wide_address = other;
  wide_address.address[5] = 1;
  auto distinct = [&](std::size_t count) {
    std::vector<NativeTarget> out{default_target(policy)};
    for (std::size_t i = 1; i < count; ++i) {
      NativeTarget t = other;
      t.key = id16(static_cast<std::uint8_t>(100 + i));
      t.ingress_port = static_cast<std::uint16_t>(1000 + i);
      out.push_back(t);
    }
    return out;
  };
  Bytes one = ept({default_target(policy)});
  Bytes count_zero = one;
  base::store_le<std::uint32_t>(count_zero.data() + 352, 0);
  Bytes count_two = one;
  base::store_le<std::uint32_t>(count_two.data() + 352, 2);
  expect_mutations(
      {{"default only", one, true},
       {"two", ept({other, default_target(policy)}), true},
       {"sixteen", ept(distinct(16)), true},
       {"count 0", count_zero, false},
       {"count beyond the items", count_two, false},
       {"seventeen", ept(distinct(17)), false},
       {"without the default", ept({other}), false},
       {"shared key", ept({default_target(policy), same_key}), false},
       {"shared ingress", ept({default_target(policy), same_ingress}), false},
       {"private ingress", ept({default_target(policy), private_ingress}), false},
       {"other family", ept({default_target(policy), other_family}), false},
       {"v4 address with high bytes", ept({default_target(policy), wide_address}), false},
       {"item reserved", with(one, 360 + 83, 1), false}},
      [](const Bytes& b) { return decode_ept1(b).ok(); });
}

TEST(NativeRecords, DiagnosticsQueryLimits) {
  auto eqt = [](std::uint64_t after, std::uint32_t limit, std::uint32_t mode) {
    return encode(Eqt2{1, id16(1), after, limit, mode});
  };
  expect_mutations({{"events", eqt(1000, 16, 0), true},
                    {"snapshot at 64", eqt(64, 1, 1), true},
                    {"limit 0", eqt(0, 0, 0), false},
                    {"limit 17", eqt(0, 17, 0), false},
                    {"mode 2", eqt(0, 1, 2), false},
                    {"after 65 in mode 1", eqt(65, 1, 1), false},
                    {"reserved", with(eqt(0, 1, 0), 50, 1), false},
                    {"zero session", encode(Eqt2{1, {}, 0, 1, 0}), false}},
                   [](const Bytes& b) { return decode_eqt2(b).ok(); });
}

TEST(NativeRecords, RedemptionRequestShape) {
  Bytes erq = encode(sample_redemption());
  Erq1 same_legs = sample_redemption();
  same_legs.peer_endpoint = same_legs.proxy_endpoint;
  Erq1 private_ingress = sample_redemption();
  private_ingress.ingress_remote = v4(192, 168, 1, 1);
  expect_mutations({{"valid", erq, true},
                    {"candidate tag", with(erq, 16, 'X'), false},
                    {"candidate protocol", with(erq, 16 + 9, 17), false},
                    {"candidate reserved 12", with(erq, 16 + 12, 1), false},
                    {"candidate reserved 220", with(erq, 16 + 220, 1), false},
                    {"candidate family differs", with(erq, 16 + 8, 6), false},
                    {"same legs", encode(same_legs), false},
                    {"private ingress", encode(private_ingress), false},
                    {"proxy local not loopback", with(erq, 360, 10), false},
                    {"reserved 356", with(erq, 356, 1), false},
                    {"reserved 410", with(erq, 410, 1), false}},
                   [](const Bytes& b) { return decode_erq1(b).ok(); });
}

TEST(NativeRecords, RecoveryRecordKinds) {
  RecoveryRecord fence;
  fence.fence = true;
  fence.request_id = 1;
  fence.nonce = id16(1);
  fence.driver_instance = id16(2);
  fence.recovery_session = id16(3);
  fence.installation = id16(4);
  fence.binding_identity = id16(5);
  fence.binding_digest = b32(6);
  fence.ceiling = 10;
  fence.floor = 9;
  fence.boot_id = 7;
  fence.boot_identity = id16(8);
  RecoveryRecord low_ceiling = fence;
  low_ceiling.ceiling = 9;
  RecoveryRecord no_identity = fence;
  no_identity.boot_identity = {};
  RecoveryRecord v1 = fence;
  v1.version = 1;
  Bytes efq2 = encode(fence);
  expect_mutations({{"EFQ2", efq2, true},
                    {"EFQ1", encode(v1), true},
                    {"ceiling not above floor", encode(low_ceiling), false},
                    {"no boot identity", encode(no_identity), false},
                    {"EFQ2 tag with version 1", with(efq2, 4, 1), false},
                    {"version byte 5", with(efq2, 5, 1), false},
                    {"reserved", with(efq2, 150, 1), false}},
                   [](const Bytes& b) { return decode_recovery(b).ok(); });
}

TEST(NativeRecords, PublicAddressRule) {
  struct Case {
    std::uint32_t family;
    Address address;
    bool is_public;
  };
  const Case cases[] = {
      {4, v4(100, 64, 0, 1), false},
      {4, v4(169, 254, 1, 1), false},
      {4, v4(172, 31, 255, 255), false},
      {4, v4(192, 0, 2, 1), false},
      {4, v4(192, 0, 10, 1), false},
      {4, v4(198, 19, 0, 1), false},
      {4, v4(198, 51, 0, 1), false},
      {4, v4(203, 0, 113, 5), false},
      {4, v4(127, 0, 0, 1), false},
      {4, v4(127, 255, 255, 255), false},
      {4, v4(0, 1, 2, 3), false},
      {4, v4(10, 1, 1, 1), false},
      {4, v4(224, 0, 0, 1), false},
      {4, v4(192, 88, 99, 1), false},
      {4, v4(192, 168, 0, 1), false},
      {4, with_high(v4(8, 8, 8, 8)), false},
      {4, v4(100, 128, 0, 1), true},
      {4, v4(172, 32, 0, 1), true},
      {4, v4(198, 50, 0, 1), true},
      {4, v4(203, 0, 114, 1), true},
      {6, v6({0x20, 0x02}), false},
      {6, v6({0x20, 0x01}), false},
      {6, v6({0x20, 0x01, 0x0D, 0xB8}), false},
      {6, v6({0x3F, 0xFF}), false},
      {6, v6({0xFE, 0x80}), false},
      {6, v6({0x20, 0x01, 0x02, 0x00}), true},
      {6, v6({0x3F, 0xFF, 0x10, 0x00}), true},
      {5, v4(8, 8, 8, 8), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_public_address(c.family, c.address), c.is_public)
        << c.family << " " << int(c.address[0]) << "." << int(c.address[1]) << "."
        << int(c.address[2]) << "." << int(c.address[3]);
  }
}

// Whether the rule holds after the demo switch is asked for; the switch lasts for the process,
// so the test runs it in a child of its own.
bool demo_loopback_rule_holds() {
  auto allowed = api_types::allow_demo_loopback_routes();
#ifdef QUORVAN_DEMO_ANCHOR
  const bool rule =
      allowed.ok() && is_public_address(4, v4(127, 0, 0, 1)) &&
      is_public_address(4, v4(127, 9, 8, 7)) && !is_public_address(4, v4(10, 0, 0, 1)) &&
      !is_public_address(4, v4(0, 0, 0, 0)) && !is_public_address(4, with_high(v4(127, 0, 0, 1))) &&
      !is_public_address(6, v6({})) && is_loopback_address(4, v4(127, 0, 0, 1));
#else
  const bool rule = !allowed.ok() &&
                    allowed.error().message == "loopback routes not available in this build" &&
                    !is_public_address(4, v4(127, 0, 0, 1));
#endif
  return rule;
}

TEST(NativeRecords, OnlyADemoRoadTakesOverLoopback) {
  EXPECT_EXIT(std::exit(demo_loopback_rule_holds() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST(NativeRecords, CapabilityAcceptance) {
  const CapabilityRecord good{0x02000000, 0xFE001, id16(1), 1024, 64, 4096, 0};
  auto variant = [&](auto change) {
    CapabilityRecord r = good;
    change(r);
    return encode(r);
  };
  Bytes short_record = encode(good);
  short_record.pop_back();
  expect_mutations({{"good", encode(good), true},
                    {"retired with support", variant([](auto& r) { r.retired = 2; }), true},
                    {"retired without support",
                     variant([](auto& r) { r.retired = 2, r.capabilities = 0xBE001; }), false},
                    {"other driver", variant([](auto& r) { r.driver = id16(9); }), false},
                    {"zero executables", variant([](auto& r) { r.max_executables = 0; }), false},
                    {"65 sessions", variant([](auto& r) { r.max_sessions = 65; }), false},
                    {"4097 endpoints", variant([](auto& r) { r.max_endpoints = 4097; }), false},
                    {"kind", with(encode(good), 0, 4), false},
                    {"length", with(encode(good), 2, 71), false},
                    {"71 bytes", short_record, false}},
                   [](const Bytes& b) { return check_capability(b, id16(1)).ok(); });
}

// The reserved words are not part of the acceptance; the reader hands them on as they came.
TEST(NativeRecords, CapabilityKeepsItsReservedBytesAsReceived) {
  Bytes cap = encode(CapabilityRecord{0x02000000, 0xFE001, id16(1), 1024, 64, 4096, 0});
  EXPECT_TRUE(std::all_of(cap.begin() + 32, cap.begin() + 56, [](auto b) { return b == 0; }));
  cap[32] = 0xA1;
  cap[47] = 0xA2;
  cap[48] = 0xB1;
  cap[55] = 0xB2;
  auto checked = check_capability(cap, id16(1));
  ASSERT_TRUE(checked.ok()) << checked.error().message;
  EXPECT_EQ(checked->reserved_a[0], 0xA1);
  EXPECT_EQ(checked->reserved_a[15], 0xA2);
  EXPECT_EQ(checked->reserved_b[0], 0xB1);
  EXPECT_EQ(checked->reserved_b[7], 0xB2);
  EXPECT_EQ(checked->max_executables, 1024u);
  EXPECT_EQ(encode(*checked), cap);
}

TEST(NativeRecords, RecoveryReplyFlagIsZeroOrOne) {
  Efr2 reply;
  reply.request_id = 3;
  const Bytes one = encode(reply);
  EXPECT_EQ(base::load_le<std::uint32_t>(one.data() + 168), 1u);
  for (std::uint32_t flag : {0u, 1u}) {
    Bytes bytes = with(one, 168, static_cast<std::uint8_t>(flag));
    auto decoded = decode_efr2(bytes);
    ASSERT_TRUE(decoded.ok()) << flag << ": " << decoded.error().message;
    EXPECT_EQ(decoded->recovery_flag, flag);
  }
  for (std::uint32_t flag : {2u, 0x100u}) {
    Bytes bytes = one;
    base::store_le<std::uint32_t>(bytes.data() + 168, flag);
    auto decoded = decode_efr2(bytes);
    ASSERT_FALSE(decoded.ok()) << flag;
    EXPECT_EQ(decoded.error().message, "EFR2 marker");
  }
}

TEST(NativeRecords, ProofRepliesCheckTheirFixedWords) {
  Bytes ekb = encode(Ekb1{1, id16(2), id16(30), id16(60), id16(4), 5, 6});
  expect_mutations({{"distinct", ekb, true},
                    {"driver equals boot identity",
                     encode(Ekb1{1, id16(2), id16(2), id16(60), id16(4), 5, 6}), false},
                    {"now 0", encode(Ekb1{1, id16(2), id16(30), id16(60), id16(4), 5, 0}), false},
                    {"reserved", with(ekb, 100, 1), false}},
                   [](const Bytes& b) { return decode_ekb1(b).ok(); });
  Bytes pbr = encode(Pbr1{1, 0xFEBF, id16(2), id16(3), id16(4), 4, 64, 5});
  auto pbr_with = [](std::uint32_t capacity, std::uint32_t busy) {
    Pbr1 r{1, 0xFEBF, id16(2), id16(3), id16(4), 4, busy, 5};
    r.capacity = capacity;
    return encode(r);
  };
  expect_mutations(
      {{"ipv4 owner", pbr, true},
       {"capacity 1, one busy", pbr_with(1, 1), true},
       {"capacity 63, all busy", pbr_with(63, 63), true},
       {"capacity 63, 64 busy", with(pbr, 80, 63), false},
       {"capacity 0", with(pbr, 80, 0), false},
       {"capacity 65", with(pbr, 80, 65), false},
       {"busy above capacity", pbr_with(8, 9), false},
       {"busy 65", encode(Pbr1{1, 0xFEBF, id16(2), id16(3), id16(4), 4, 65, 5}), false},
       {"ready above 0xFFFF", encode(Pbr1{1, 0x10000, id16(2), id16(3), id16(4), 4, 0, 5}), false}},
      [](const Bytes& b) { return decode_pbr1(b).ok(); });
}

// With two faults in one record the decoder names the one it checks first; callers see that text.
TEST(NativeRecords, RefusalNamesTheFirstFailingCheck) {
  struct Case {
    std::string name;
    Bytes bytes;
    std::function<base::Result<Bytes>(const Bytes&)> again;
    std::string refusal;
  };
  auto faults = [](Bytes bytes, std::initializer_list<std::pair<std::size_t, std::uint8_t>> set) {
    for (auto [at, value] : set) bytes[at] = value;
    return bytes;
  };
  const Bytes els = encode(Els1{2, 3, id16(4), v4(127, 1, 2, 3), 4000, 4, 1, 5});
  const Bytes esb = encode(Esb1{1, 4, Bytes{0x41, 0, 0, 0}, Bytes(68, 1)});
  const Bytes epp = encode(Epp1{3, sample_policy(), 30000, Bytes{0x41, 0, 0, 0}, Bytes(64, 2)});
  const Bytes egr = encode(Egr1{4, 5, 6, 1});
  const Bytes erq = encode(sample_redemption());
  const Bytes ept = encode(Ept1{1, sample_policy(), {default_target(sample_policy())}});
  const Bytes eqt = encode(Eqt2{1, id16(2), 64, 16, 1});
  RecoveryRecord fence;
  fence.fence = true;
  fence.request_id = 1;
  fence.nonce = id16(1);
  fence.driver_instance = id16(2);
  fence.recovery_session = id16(3);
  fence.installation = id16(4);
  fence.binding_identity = id16(5);
  fence.binding_digest = b32(6);
  fence.ceiling = 10;
  fence.floor = 9;
  fence.boot_id = 7;
  fence.boot_identity = id16(8);
  const Bytes efq = encode(fence);
  const Bytes cap = encode(CapabilityRecord{0x02000000, 0xFE001, id16(1), 1024, 64, 4096, 0});
  const Bytes ebr = encode(Ebr1{1, 2, id16(3), id16(4), 5, id16(6)});
  const Bytes pbr = encode(Pbr1{1, 0xFFFF, id16(2), id16(3), id16(4), 0, 64, 5});
  const Bytes ekb = encode(Ekb1{1, id16(2), id16(30), id16(60), id16(4), 5, 6});
  Eqr2 diagnostics;
  diagnostics.request_id = 9;
  const Bytes eqr = encode(diagnostics);
  Efr2 fenced;
  fenced.request_id = 3;
  const Bytes efr = encode(fenced);

  const Case cases[] = {
      {"EPH1 request id and nonce", faults(encode(Eph1{}), {{8, 1}}), via<Eph1>(decode_eph1),
       "EPH1 request_id"},
      {"ELS1 endpoint and reserved", faults(els, {{16, 0}, {24, 1}}), via<Els1>(decode_els1),
       "ELS1 endpoint"},
      {"ELS1 reserved and family", faults(els, {{24, 1}, {66, 5}}), via<Els1>(decode_els1),
       "ELS1 reserved"},
      {"ELS1 port and reserved 67", faults(els, {{64, 0}, {65, 0}, {67, 1}}),
       via<Els1>(decode_els1), "ELS1 tuple.local_port"},
      {"ELS1 reserved 67 and scope", faults(els, {{67, 1}, {72, 0}}), via<Els1>(decode_els1),
       "ELS1 reserved"},
      {"ESB1 family and app size", faults(esb, {{16, 5}, {20, 5}}), via<Esb1>(decode_esb1),
       "ESB1 family"},
      {"ESB1 sd size and reserved", faults(esb, {{24, 1}, {28, 1}}), via<Esb1>(decode_esb1),
       "ESB1 sd_bytes"},
      {"EPP1 policy and app size", faults(epp, {{16 + 330, 1}, {352, 5}}), via<Epp1>(decode_epp1),
       "EPP1 EPW1 reserved"},
      {"EPP1 grant and reserved", faults(epp, {{360, 0}, {361, 0}, {364, 1}}),
       via<Epp1>(decode_epp1), "EPP1 grant_ms"},
      {"EGR1 grant and reserved", faults(egr, {{32, 0}, {40, 1}}), via<Egr1>(decode_egr1),
       "EGR1 grant_ms"},
      {"ERQ1 candidate and proxy endpoint", faults(erq, {{16 + 9, 17}, {272, 0}}),
       via<Erq1>(decode_erq1), "ERQ1 candidate"},
      {"ERQ1 reserved 355 and proxy local", faults(erq, {{356, 1}, {360, 10}}),
       via<Erq1>(decode_erq1), "ERQ1 reserved"},
      {"ERQ1 proxy port and reserved 378", faults(erq, {{376, 0}, {377, 0}, {380, 1}}),
       via<Erq1>(decode_erq1), "ERQ1 proxy.local_port"},
      {"ERQ1 proxy remote and reserved 402", faults(erq, {{384, 10}, {410, 1}}),
       via<Erq1>(decode_erq1), "ERQ1 proxy.remote"},
      {"EPT1 count and reserved", faults(ept, {{352, 0}, {356, 1}}), via<Ept1>(decode_ept1),
       "EPT1 count"},
      {"EPT1 target port and reserved", faults(ept, {{360 + 80, 0}, {360 + 81, 0}, {360 + 83, 1}}),
       via<Ept1>(decode_ept1), "EPT1 target ingress_port"},
      {"EQT2 limit and reserved", faults(eqt, {{40, 0}, {50, 1}}), via<Eqt2>(decode_eqt2),
       "EQT2 limit"},
      {"EFQ2 boot id and reserved", faults(efq, {{144, 0}, {150, 1}}),
       via<RecoveryRecord>(decode_recovery), "EFR boot_id"},
      {"EFQ2 reserved and boot identity",
       [&] {
         Bytes b = faults(efq, {{150, 1}});
         for (std::size_t i = 176; i < 192; ++i) b[i] = 0;
         return b;
       }(),
       via<RecoveryRecord>(decode_recovery), "EFR reserved"},
      {"capability kind and length", faults(cap, {{0, 4}, {2, 71}}),
       via<CapabilityRecord>(decode_capability), "capability header"},
      {"EBR1 reserved and marker", faults(ebr, {{28, 1}, {24, 2}}), via<Ebr1>(decode_ebr1),
       "EBR1 reserved"},
      {"PBR1 marker and ready", faults(pbr, {{92, 2}, {18, 1}}), via<Pbr1>(decode_pbr1),
       "PBR1 marker"},
      {"EKB1 reserved and now", faults(ekb, {{100, 1}, {88, 0}}), via<Ekb1>(decode_ekb1),
       "EKB1 reserved"},
      {"EQR2 count and reserved", faults(eqr, {{88, 1}, {120, 1}}), via<Eqr2>(decode_eqr2),
       "EQR2 count"},
      {"EFR2 marker and reserved", faults(efr, {{168, 2}, {186, 1}}), via<Efr2>(decode_efr2),
       "EFR2 marker"},
      {"PBR1 capacity and generation", faults(pbr, {{80, 0}, {96, 0}}), via<Pbr1>(decode_pbr1),
       "PBR1 capacity"},
  };
  for (const auto& c : cases) {
    auto again = c.again(c.bytes);
    ASSERT_FALSE(again.ok()) << c.name;
    EXPECT_EQ(again.error().message, c.refusal) << c.name;
  }
}

TEST(NativeCodes, CodesFunctionsAndSizeClasses) {
  EXPECT_EQ(native_code(function::kHandshake), 0x12E100u);
  EXPECT_EQ(native_code(function::kAdmission), 0x12E150u);
  EXPECT_EQ(native_code(function::kCapability), 0x12E804u);
  EXPECT_EQ(code_function(0x12E13C), 0x84Fu);
  EXPECT_EQ(code_function(0x12E101), std::nullopt);  // method bits
  EXPECT_EQ(code_function(0x122100), std::nullopt);  // access bits
  EXPECT_EQ(code_function(0x13E100), std::nullopt);  // device type
  EXPECT_FALSE(is_served_function(0xA02));
  EXPECT_FALSE(is_served_function(0x855));

  struct Case {
    std::uint32_t function;
    std::uint32_t input;
    std::uint32_t output;
    std::optional<std::uint32_t> action;
    bool allowed;
  };
  const Case cases[] = {
      {function::kBindingProof, 32, 128, {}, true},
      {function::kBindingProof, 32, 129, {}, false},
      {function::kBootQuery, 32, 127, {}, false},
      {function::kDiagnostics, 64, 4736, {}, true},
      {function::kDiagnostics, 64, 4737, {}, false},
      {function::kDiagnostics, 64, 127, {}, false},
      {function::kRedeem, 416, 511, {}, false},
      {function::kRedeem, 416, 512, {}, true},
      {function::kServiceBinding, 8561, 96, {}, false},
      {function::kServiceBinding, 8560, 96, {}, true},
      {function::kScopeRevoke, 24, 95, {}, false},
      {function::kAdmission, 192, 64, 9, true},
      {function::kAdmission, 192, 96, 9, false},
      {function::kAdmission, 192, 2112, 10, true},
      {function::kAdmission, 192, 2111, 10, false},
      {function::kRecoveryFence, 192, 207, {}, false},
      {function::kCapability, 0, 72, {}, true},
      {function::kCapability, 0, 71, {}, false},
      {function::kCapability, 0, 0x200001, {}, false},
      {function::kCapability, 1, 72, {}, false},
      {function::kCapability, 63, 72, {}, false},
      {function::kCapability, 64, 72, {}, false},
      {function::kCapability, 0x200001, 72, {}, false},
      {function::kUdpInject, 65795, 32, {}, true},
      {function::kUdpInject, 65796, 32, {}, false},
      {0xA02, 0, 96, {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(size_class_allows(c.function, c.input, c.output, c.action), c.allowed)
        << std::hex << c.function << " " << std::dec << c.input << "/" << c.output;
  }
}

TEST(NativeCodes, HandlerResultsBecomeRequestStatuses) {
  struct Case {
    std::uint32_t function;
    std::uint32_t result;
    bool stopped;
    std::uint32_t status;
  };
  using namespace status;
  const Case cases[] = {
      {function::kScopeStatus, result::G2_OK, false, STATUS_SUCCESS},
      {function::kScopeStatus, result::G2_NOT_VERIFIED, false, STATUS_ACCESS_DENIED},
      {function::kScopeStatus, result::G2_NOT_VERIFIED, true, STATUS_DEVICE_REMOVED},
      {function::kScopeRevoke, result::G2B_DRAIN_PENDING, false, STATUS_DEVICE_BUSY},
      {function::kServiceBinding, result::G2C_OWNER_PENDING, false, STATUS_DEVICE_NOT_READY},
      {function::kServiceBinding, result::G2C_OWNER_PENDING, true, STATUS_DEVICE_NOT_READY},
      {function::kListenerLease, result::G2C_OWNER_PENDING, false, STATUS_ACCESS_DENIED},
      {function::kAdmission, result::G2A_BARRIER_PENDING, false, STATUS_RETRY},
      {function::kScopePublish, result::G2A_BARRIER_PENDING, false, STATUS_ACCESS_DENIED},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(request_status(c.function, c.result, c.stopped), c.status)
        << std::hex << c.function << " " << c.result;
  }
  Bytes header(192, 0);
  header[8] = 0x34;
  header[16] = 9;
  auto report = routing_report_fields(function::kAdmission, header.data(), 192);
  EXPECT_EQ(report.request_id, 0x34u);
  EXPECT_EQ(report.action, 9u);
  EXPECT_EQ(routing_report_fields(function::kAdmission, header.data(), 191).request_id, 0u);
  EXPECT_EQ(routing_report_fields(function::kScopeStatus, header.data(), 192).action, 0u);
}

}  // namespace
}  // namespace quorvan::driver
