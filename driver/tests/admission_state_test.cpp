#include "admission_state.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>

#include "driver/native_codes.hpp"

namespace quorvan::driver::admission {
namespace {

using result::G2_CONFLICT;
using result::G2_NOT_VERIFIED;
using result::G2_OK;

constexpr std::uint64_t kNow = 1'000'000;
constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();

Binding binding() {
  Binding b;
  b.installation.fill(1);
  b.device.fill(2);
  b.account.fill(3);
  b.application.fill(4);
  b.descriptor.fill(5);
  b.selection = 77;
  b.floor = 1;
  b.catalogue = 3;
  return b;
}

Selection effective_row() {
  Selection row;
  row.binding = binding();
  row.effective = true;
  return row;
}

Endpoint endpoint4(std::uint64_t handle = 100, Address remote = {8, 8, 8, 8}) {
  Endpoint e;
  e.tuple.local = {192, 168, 1, 2};
  e.tuple.remote = remote;
  e.tuple.local_port = 50000;
  e.tuple.remote_port = 443;
  e.tuple.family = 4;
  e.tuple.compartment = 1;
  e.endpoint = handle;
  e.process = 900;
  e.protocol = kTcp;
  return e;
}

Address mapped(Address v4) {
  Address out{};
  out[10] = out[11] = 0xFF;
  for (int i = 0; i < 4; ++i) out[12 + i] = v4[i];
  return out;
}

// The same IPv4 flow seen through a dual-stack socket.
Endpoint mapped_twin(const Endpoint& e) {
  Endpoint m = e;
  m.tuple.family = 6;
  m.tuple.local = mapped(e.tuple.local);
  m.tuple.remote = mapped(e.tuple.remote);
  return m;
}

struct Fixture {
  std::unique_ptr<State> state = std::make_unique<State>();
  Selection& row() { return state->selections[0]; }
  Fixture() { state->selections[0] = effective_row(); }
};

TEST(AdmissionState, GrantsCheckTheirWindowAuthorizationAndScopes) {
  struct Case {
    const char* name;
    std::uint32_t mode;
    std::uint64_t until;
    std::uint64_t scope;
    std::uint32_t family;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {"direct up to 30 s", kDirect, kNow + 30000, 0, 0, G2_OK},
      {"direct beyond 30 s", kDirect, kNow + 30001, 0, 0, G2_NOT_VERIFIED},
      {"direct ending now", kDirect, kNow, 0, 0, G2_NOT_VERIFIED},
      {"direct with a scope", kDirect, kNow + 10, 5, 0, G2_NOT_VERIFIED},
      {"direct with a family", kDirect, kNow + 10, 0, 4, G2_NOT_VERIFIED},
      {"routed without a scope", kRouted, kNow + 10, 0, 4, G2_NOT_VERIFIED},
      {"routed without a family", kRouted, kNow + 10, 5, 0, G2_NOT_VERIFIED},
      {"routed ipv6", kRouted, kNow + 10, 5, 6, G2_OK},
      {"no mode", kNone, kNow + 10, 0, 0, G2_NOT_VERIFIED},
  };
  for (const Case& c : cases) {
    Selection row = effective_row();
    EXPECT_EQ(authorize(row, binding(), c.mode, 0, kNow, c.until, c.scope, c.family), c.expected)
        << c.name;
    EXPECT_EQ(row.authorization, c.expected == G2_OK ? 1u : 0u) << c.name;
  }

  Selection row = effective_row();
  ASSERT_EQ(authorize(row, binding(), kDirect, 0, kNow, kNow + 100, 0, 0), G2_OK);
  EXPECT_EQ(authorize(row, binding(), kDirect, 0, kNow, kNow + 100, 0, 0), G2_NOT_VERIFIED)
      << "a stale previous authorization";
  Binding other = binding();
  other.catalogue = 9;
  EXPECT_EQ(authorize(row, other, kDirect, 1, kNow, kNow + 100, 0, 0), G2_NOT_VERIFIED);
  row.effective = false;
  EXPECT_EQ(authorize(row, binding(), kDirect, 1, kNow, kNow + 100, 0, 0), G2_NOT_VERIFIED);

  Selection top = effective_row();
  top.authorization = kTop;
  EXPECT_EQ(authorize(top, binding(), kDirect, kTop, kNow, kNow + 100, 0, 0), G2_NOT_VERIFIED);
  revoke(top);
  EXPECT_EQ(top.authorization, kTop);
}

TEST(AdmissionState, RoutesPerFamilyAndTheirRevocation) {
  Selection row = effective_row();
  ASSERT_EQ(authorize(row, binding(), kRouted, 0, kNow, kNow + 1000, 5, 4), G2_OK);
  EXPECT_EQ(authorize(row, binding(), kRouted, 1, kNow, kNow + 1000, 5, 6), G2_NOT_VERIFIED)
      << "the same scope for both families";
  ASSERT_EQ(authorize(row, binding(), kRouted, 1, kNow, kNow + 2000, 6, 6), G2_OK);
  EXPECT_EQ(row.scope[0], 5u);
  EXPECT_EQ(row.route_until[0], kNow + 1000);
  EXPECT_EQ(row.until, kNow + 2000);
  EXPECT_EQ(row.route_authorization[1], 2u);
  EXPECT_EQ(authorize(row, binding(), kRouted, 2, kNow, kNow + 2000, 7, 4), G2_NOT_VERIFIED)
      << "another scope for a routed family";

  revoke_scope(row, 6);
  EXPECT_EQ(row.mode, kRouted);
  EXPECT_EQ(row.until, kNow + 1000);
  EXPECT_EQ(row.authorization, 3u);
  revoke_scope(row, 9);
  EXPECT_EQ(row.authorization, 3u) << "a scope the row does not hold changes nothing";
  revoke_scope(row, 5);
  EXPECT_EQ(row.mode, kNone);
  EXPECT_EQ(row.until, 0u);

  Selection direct = effective_row();
  ASSERT_EQ(authorize(direct, binding(), kRouted, 0, kNow, kNow + 1000, 5, 4), G2_OK);
  ASSERT_EQ(authorize(direct, binding(), kDirect, 1, kNow, kNow + 500, 0, 0), G2_OK);
  EXPECT_EQ(direct.scope[0], 0u);
  EXPECT_EQ(direct.route_until[0], 0u);
  EXPECT_EQ(direct.until, kNow + 500);
}

TEST(AdmissionState, AdmissionMintsReceiptsAndRefusesTwins) {
  Fixture f;
  ASSERT_EQ(authorize(f.row(), binding(), kRouted, 0, kNow, kNow + 1000, 5, 6), G2_OK);
  std::uint64_t sequence = 9;
  EXPECT_EQ(admit(*f.state, 0, endpoint4(), false, true, kNow, sequence), G2_NOT_VERIFIED)
      << "an IPv4 connect has no IPv4 route";
  EXPECT_EQ(sequence, 0u);
  ASSERT_EQ(authorize(f.row(), binding(), kRouted, 1, kNow, kNow + 1000, 6, 4), G2_OK);
  EXPECT_EQ(admit(*f.state, 0, endpoint4(), false, false, kNow, sequence), G2_NOT_VERIFIED)
      << "a routed row needs route proof";
  ASSERT_EQ(admit(*f.state, 0, endpoint4(), false, true, kNow, sequence), G2_OK);
  EXPECT_EQ(sequence, 1u);
  EXPECT_EQ(admit(*f.state, 0, endpoint4(), false, true, kNow, sequence), G2_CONFLICT);
  EXPECT_EQ(admit(*f.state, 0, mapped_twin(endpoint4()), false, true, kNow, sequence),
            G2_CONFLICT);
  ASSERT_EQ(admit(*f.state, 0, endpoint4(), true, true, kNow, sequence), G2_OK);
  EXPECT_EQ(sequence, 1u);
  EXPECT_EQ(admit(*f.state, 0, endpoint4(), true, true, kNow + 1000, sequence), G2_NOT_VERIFIED)
      << "a routed receipt needs its route unexpired";
  EXPECT_EQ(admit(*f.state, 0, endpoint4(), true, false, kNow, sequence), G2_NOT_VERIFIED);
  Endpoint other_flow = endpoint4();
  f.state->receipts[0].key.flow = 3;
  other_flow.flow = 4;
  EXPECT_EQ(admit(*f.state, 0, other_flow, true, true, kNow, sequence), G2_CONFLICT);

  EXPECT_EQ(admit(*f.state, 0, endpoint4(101), true, true, kNow, sequence), G2_NOT_VERIFIED)
      << "a reauthorization never mints";
  EXPECT_TRUE(reauthorized_unreceipted(*f.state, endpoint4(101), true));
  EXPECT_FALSE(reauthorized_unreceipted(*f.state, endpoint4(), true));
  EXPECT_FALSE(reauthorized_unreceipted(*f.state, mapped_twin(endpoint4()), true));
  EXPECT_FALSE(reauthorized_unreceipted(*f.state, endpoint4(101), false));

  Endpoint unbound = endpoint4(102);
  EXPECT_EQ(admit(*f.state, 0, unbound, false, true, kNow, sequence), G2_OK);
  unbound.process = 0;
  EXPECT_EQ(admit(*f.state, 0, unbound, false, true, kNow, sequence), G2_NOT_VERIFIED);
  EXPECT_EQ(admit_unbound(*f.state, 0, unbound, false, true, kNow), G2_OK);
  EXPECT_EQ(admit_unbound(*f.state, 0, unbound, false, false, kNow), G2_NOT_VERIFIED);
  EXPECT_EQ(admit_unbound(*f.state, 0, endpoint4(), false, true, kNow), G2_NOT_VERIFIED);
  EXPECT_EQ(admit(*f.state, kRows, endpoint4(103), false, true, kNow, sequence),
            G2_NOT_VERIFIED);
}

TEST(AdmissionState, FullTablesRefuseNewConnectsButKeepReauthorizations) {
  Fixture f;
  ASSERT_EQ(authorize(f.row(), binding(), kDirect, 0, kNow, kNow + 1000, 0, 0), G2_OK);
  std::uint64_t sequence = 0;
  ASSERT_EQ(admit(*f.state, 0, endpoint4(1), false, false, kNow, sequence), G2_OK);
  f.state->receipt_sequence = kTop;
  EXPECT_EQ(admit(*f.state, 0, endpoint4(2), false, false, kNow, sequence), G2_NOT_VERIFIED);
  EXPECT_EQ(admit(*f.state, 0, endpoint4(1), true, false, kNow, sequence), G2_OK);
  f.state->receipt_sequence = 1;
  for (std::size_t i = 1; i < kReceipts; ++i) {
    ASSERT_EQ(admit(*f.state, 0, endpoint4(10 + i), false, false, kNow, sequence), G2_OK) << i;
  }
  EXPECT_EQ(admit(*f.state, 0, endpoint4(2), false, false, kNow, sequence), G2_NOT_VERIFIED);
  EXPECT_EQ(admit(*f.state, 0, endpoint4(1), true, false, kNow, sequence), G2_OK);
  EXPECT_EQ(sequence, 1u);
}

TEST(AdmissionState, DirectReceiptsKeepTheirHistoryOnceAssociated) {
  Fixture f;
  ASSERT_EQ(authorize(f.row(), binding(), kDirect, 0, kNow, kNow + 1000, 0, 0), G2_OK);
  std::uint64_t sequence = 0;
  ASSERT_EQ(admit(*f.state, 0, endpoint4(1), false, false, kNow, sequence), G2_OK);
  ASSERT_EQ(admit(*f.state, 0, endpoint4(2), false, false, kNow, sequence), G2_OK);
  f.state->receipts[0].established = kAssociated;
  EXPECT_EQ(admit(*f.state, 0, endpoint4(1), true, false, kNow + 5000, sequence), G2_OK)
      << "associated Direct flow after its lease";
  EXPECT_EQ(admit(*f.state, 0, endpoint4(2), true, false, kNow + 5000, sequence),
            G2_NOT_VERIFIED);
  EXPECT_EQ(admit(*f.state, 0, endpoint4(2), true, false, kNow + 999, sequence), G2_OK);

  close_endpoint(*f.state, 2, 0);
  EXPECT_EQ(f.state->receipts[1].sequence, 0u) << "a minted receipt is freed";
  close_process(*f.state, 900);
  EXPECT_TRUE(f.state->receipts[0].closed);
  EXPECT_EQ(f.state->receipts[0].established, kClosedAssociated);
  EXPECT_EQ(f.state->receipts[0].sequence, 1u);
  ASSERT_EQ(admit(*f.state, 0, endpoint4(1), false, false, kNow, sequence), G2_OK)
      << "a closed receipt no longer covers the endpoint";
  EXPECT_EQ(sequence, 3u);
}

TEST(AdmissionState, LocalDestinationsAndEffectiveFamilies) {
  auto v6 = [](std::initializer_list<std::uint8_t> head, std::uint8_t last) {
    Address a{};
    std::size_t i = 0;
    for (auto b : head) a[i++] = b;
    a[15] = last;
    return a;
  };
  struct Case {
    const char* name;
    std::uint32_t family;
    Address local, remote;
    bool local_destination;
    std::uint32_t effective;
  };
  const Address lan{192, 168, 0, 1};
  const Address global6 = v6({0x20, 0x01, 0x48, 0x60}, 1);
  const Case cases[] = {
      {"100.63.255.255", 4, lan, {100, 63, 255, 255}, false, 4},
      {"100.64.0.0", 4, lan, {100, 64, 0, 0}, true, 4},
      {"100.127.255.255", 4, lan, {100, 127, 255, 255}, true, 4},
      {"100.128.0.0", 4, lan, {100, 128, 0, 0}, false, 4},
      {"224.0.0.9", 4, lan, {224, 0, 0, 9}, true, 4},
      {"224.0.1.9", 4, lan, {224, 0, 1, 9}, false, 4},
      {"broadcast", 4, lan, {255, 255, 255, 255}, true, 4},
      {"fec0::1", 6, global6, v6({0xFE, 0xC0}, 1), false, 6},
      {"fe80::1", 6, global6, v6({0xFE, 0x80}, 1), true, 6},
      {"fdff::1", 6, global6, v6({0xFD, 0xFF}, 1), true, 6},
      {"ff05::1", 6, global6, v6({0xFF, 0x05}, 1), true, 6},
      {"ff0e::1", 6, global6, v6({0xFF, 0x0E}, 1), false, 6},
      {"::1", 6, global6, v6({}, 1), true, 6},
      {"mapped remote, unspecified local", 6, Address{}, mapped({10, 0, 0, 1}), true, 4},
      {"mapped remote, mapped local", 6, mapped(lan), mapped({8, 8, 8, 8}), false, 4},
      {"mapped remote, native local", 6, global6, mapped({10, 0, 0, 1}), false, 0},
      {"native remote, mapped local", 6, mapped(lan), v6({0xFE, 0x80}, 1), false, 0},
  };
  for (const Case& c : cases) {
    Endpoint e = endpoint4();
    e.tuple.family = c.family;
    e.tuple.local = c.local;
    e.tuple.remote = c.remote;
    EXPECT_EQ(local_destination(e), c.local_destination) << c.name;
    EXPECT_EQ(endpoint_family(e), c.effective) << c.name;
  }

  // A mixed endpoint gets no route lease, but a Direct lease still covers it.
  Endpoint mixed = endpoint4();
  mixed.tuple.family = 6;
  mixed.tuple.local = global6;
  mixed.tuple.remote = mapped({8, 8, 8, 8});
  Selection routed = effective_row();
  ASSERT_EQ(authorize(routed, binding(), kRouted, 0, kNow, kNow + 100, 5, 4), G2_OK);
  EXPECT_EQ(lease_until(routed, mixed), 0u);
  EXPECT_EQ(lease_until(routed, endpoint4()), kNow + 100);
  Selection direct = effective_row();
  ASSERT_EQ(authorize(direct, binding(), kDirect, 0, kNow, kNow + 100, 0, 0), G2_OK);
  EXPECT_EQ(lease_until(direct, mixed), kNow + 100);
  EXPECT_FALSE(same_flow_mapped(endpoint4(), mixed));
  EXPECT_TRUE(same_flow_mapped(endpoint4(), mapped_twin(endpoint4())));
}

TEST(AdmissionState, ExemptionsNeedARoutedRowAndNoLiveReceipt) {
  Fixture f;
  Endpoint local = endpoint4(5, {10, 1, 2, 3});
  EXPECT_FALSE(local_exempt(*f.state, 0, local, false, kNow)) << "no route";
  ASSERT_EQ(authorize(f.row(), binding(), kRouted, 0, kNow, kNow + 100, 5, 4), G2_OK);
  EXPECT_TRUE(local_exempt(*f.state, 0, local, false, kNow));
  EXPECT_FALSE(local_exempt(*f.state, 0, local, true, kNow)) << "redirected";
  EXPECT_FALSE(local_exempt(*f.state, 0, local, false, kNow + 100)) << "expired";
  EXPECT_FALSE(local_exempt(*f.state, 0, endpoint4(5), false, kNow)) << "public destination";

  Endpoint native6 = endpoint4(6);
  native6.tuple.family = 6;
  native6.tuple.local = Address{0x20, 0x01, 0x48, 0x60, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  native6.tuple.remote = Address{0x20, 0x01, 0x48, 0x60, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
  EXPECT_TRUE(native_ipv6_direct(*f.state, 0, native6, false));
  std::uint64_t sequence = 0;
  Endpoint same_handle = endpoint4(6);
  ASSERT_EQ(admit(*f.state, 0, same_handle, false, true, kNow, sequence), G2_OK);
  EXPECT_FALSE(native_ipv6_direct(*f.state, 0, native6, false))
      << "a TCP receipt of the same endpoint handle";
  native6.protocol = kUdp;
  EXPECT_TRUE(native_ipv6_direct(*f.state, 0, native6, false))
      << "UDP needs the same endpoint, not only the handle";
  ASSERT_EQ(authorize(f.row(), binding(), kRouted, 1, kNow, kNow + 100, 8, 6), G2_OK);
  EXPECT_FALSE(native_ipv6_direct(*f.state, 0, native6, false)) << "IPv6 is routed";
}

}  // namespace
}  // namespace quorvan::driver::admission
