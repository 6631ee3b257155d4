#include "driver/udp_records.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/little_endian.hpp"
#include "testing/ids.hpp"

namespace quorvan::driver {
namespace {

using quorvan::testing::id16;

// A captured IPv4 datagram header of a scope with two route targets, target 1 bound.
UdpHeader sample(std::uint8_t family = 4, std::uint8_t socket_family = 0) {
  UdpHeader h;
  h.record_id = 7;
  h.driver = id16(1);
  h.service = id16(40);
  h.scope = 11;
  h.policy = 12;
  h.policy_values = {21, 23, 24, 25, 22};
  h.endpoint = 31;
  h.endpoint_sequence = 32;
  h.flow = 33;
  h.flow_context = 34;
  h.capture_sequence = 35;
  h.flow_context_copy = 34;
  for (std::size_t i = 0; i < h.application.size(); ++i) h.application[i] = 0xA0;
  h.remaining_ms = 5000;
  h.physical_exit = id16(90);
  h.target_flags = kUdpTargetBound;
  h.target_index = 1;
  h.compartment = 1;
  h.interface_index = 5;
  h.family = family;
  h.socket_family = socket_family;
  h.local_port = 40000;
  h.remote_port = 27015;
  if (family == 4) {
    h.local = Address{192, 168, 1, 20};
    h.remote = Address{8, 8, 4, 4};
  } else {
    h.local = Address{0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    h.remote = Address{0x24, 0x00, 0xCB, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
  }
  return h;
}

const Bytes kPayload{1, 2, 3, 4, 5};

TEST(UdpRecords, EveryVariantRoundTripsWithItsMagicAndHeaderLength) {
  struct Case {
    std::uint8_t family, socket_family;
    const char* read_magic;
    const char* inject_magic;
    std::size_t header;
  };
  for (const Case& c : {Case{4, 0, "EUD1", "EUI1", 256}, Case{6, 0, "EUD2", "EUI2", 288},
                        Case{4, 6, "EUD3", "EUI3", 288}}) {
    for (bool inject : {false, true}) {
      const UdpHeader h = sample(c.family, c.socket_family);
      auto packed = pack_udp_record(h, kPayload, inject);
      ASSERT_TRUE(packed) << packed.error().message;
      const Bytes& b = packed.value();
      ASSERT_EQ(b.size(), c.header + kPayload.size());
      EXPECT_EQ(std::string(b.begin(), b.begin() + 4), inject ? c.inject_magic : c.read_magic);
      EXPECT_EQ(base::load_le<std::uint16_t>(b.data() + 6), c.header);
      EXPECT_EQ(base::load_le<std::uint32_t>(b.data() + 252), kPayload.size());
      // The second native policy value goes last; the application digest sits at 160.
      EXPECT_EQ(base::load_le<std::uint64_t>(b.data() + 72), 21u);
      EXPECT_EQ(base::load_le<std::uint64_t>(b.data() + 104), 22u);
      EXPECT_EQ(b[160], 0xA0);
      EXPECT_EQ(b[191], 0xA0);
      auto parsed = parse_udp_record(b, inject);
      ASSERT_TRUE(parsed) << parsed.error().message;
      UdpHeader expected = h;
      expected.payload_length = static_cast<std::uint32_t>(kPayload.size());
      EXPECT_EQ(parsed.value().header, expected);
      EXPECT_EQ(parsed.value().payload, kPayload);
      // A read answer is not an inject request, nor the other way round.
      EXPECT_FALSE(parse_udp_record(b, !inject));
    }
  }
}

TEST(UdpRecords, DualStackRecordsCarryMappedSocketAddresses) {
  auto packed = pack_udp_record(sample(4, 6), {}, false);
  ASSERT_TRUE(packed) << packed.error().message;
  const Bytes& b = packed.value();
  EXPECT_EQ(b[237], 6);
  EXPECT_EQ(b[238], 1);
  EXPECT_EQ(b[266], 0xFF);
  EXPECT_EQ(b[268], 192);
  EXPECT_EQ(b[282], 0xFF);
  EXPECT_EQ(b[284], 8);
  UdpHeader unknown_local = sample(4, 6);
  unknown_local.socket_local = false;
  auto zero_local = pack_udp_record(unknown_local, {}, false);
  ASSERT_TRUE(zero_local) << zero_local.error().message;
  EXPECT_EQ(zero_local.value()[266], 0);
}

TEST(UdpRecords, RecordsFailingTheirChecksAreRefused) {
  using Edit = std::function<void(Bytes&)>;
  struct Case {
    const char* name;
    UdpHeader header;
    bool inject;
    Edit edit;
    const char* refusal;  // null: accepted
  };
  auto u32 = [](std::size_t at, std::uint32_t v) {
    return [=](Bytes& b) { base::store_le<std::uint32_t>(b.data() + at, v); };
  };
  auto v6 = sample(6);
  auto unbound = sample();
  unbound.target_flags = kUdpTargetsUnbound;
  unbound.target_index = 0;
  auto no_targets = sample();
  no_targets.target_flags = kUdpNoTargets;
  no_targets.target_index = 0;
  const Case cases[] = {
      {"eud2 without payload", v6, false, [](Bytes&) {}, nullptr},
      {"eud2 cut to 256", v6, false,
       [](Bytes& b) {
         b.resize(256);
         base::store_le<std::uint32_t>(b.data() + 8, 256);
       },
       "EUD length"},
      {"inject with unbound targets", unbound, true, [](Bytes&) {}, "EUI target flags"},
      {"inject without targets", no_targets, true, [](Bytes&) {}, nullptr},
      {"inject with a bound target", sample(), true, [](Bytes&) {}, nullptr},
      {"read answer with unbound targets", unbound, false, [](Bytes&) {}, nullptr},
      {"dual-stack remote not the mapped remote", sample(4, 6), false,
       [](Bytes& b) { b[287] ^= 1; }, "EUD socket remote"},
      {"dual-stack local not the mapped local", sample(4, 6), false,
       [](Bytes& b) { b[271] ^= 1; }, "EUD socket local"},
      {"private remote", sample(), false, [](Bytes& b) { b[248] = 10; }, "EUD remote address"},
      {"loopback remote", sample(), false, [](Bytes& b) { b[248] = 127; },
       "EUD remote address"},
      {"multicast local", sample(), false, [](Bytes& b) { b[244] = 224; }, "EUD local address"},
      {"mapped ipv6 local", v6, false,
       [](Bytes& b) {
         std::fill(b.begin() + 256, b.begin() + 272, 0);
         b[266] = b[267] = 0xFF;
         b[271] = 1;
       },
       "EUD local address"},
      {"remaining 10001", sample(), false, u32(192, 10001), "EUD remaining time"},
      {"remaining 10000", sample(), false, u32(192, 10000), nullptr},
      {"remaining 0", sample(), false, u32(192, 0), "EUD remaining time"},
      {"bound index 16", sample(), false, u32(220, 16), "EUD target index"},
      {"unbound with an index", unbound, false, u32(220, 1), "EUD target index"},
      {"flags 2", sample(), false, u32(216, 2), "EUD target flags"},
      {"zero flow context copy", sample(), false,
       [](Bytes& b) { base::store_le<std::uint64_t>(b.data() + 152, 0); }, "EUD flow values"},
      {"zero application", sample(), false,
       [](Bytes& b) { std::fill(b.begin() + 160, b.begin() + 192, 0); }, "EUD identity"},
      {"reserved 196", sample(), false, [](Bytes& b) { b[197] = 1; }, "EUD reserved"},
      {"reserved 12", sample(), false, [](Bytes& b) { b[12] = 1; }, "EUD reserved"},
      {"mapped byte on ipv4", sample(), false, [](Bytes& b) { b[238] = 1; }, "EUD mapped"},
      {"ipv4 words on ipv6", v6, false, [](Bytes& b) { b[245] = 1; }, "EUD ipv4 address"},
      {"total length off", sample(), false, u32(8, 257), "EUD total length"},
      {"payload length off", sample(), false, u32(252, 1), "EUD payload length"},
      {"wrong digit", sample(), false, [](Bytes& b) { b[3] = '2'; }, "EUD magic"},
      {"zero local port", sample(), false, [](Bytes& b) { b[240] = b[241] = 0; }, "EUD port"},
  };
  for (const Case& c : cases) {
    auto packed = pack_udp_record(c.header, {}, c.inject);
    ASSERT_TRUE(packed || c.refusal) << c.name << ": " << packed.error().message;
    if (!packed) {
      EXPECT_EQ(packed.error().message, c.refusal) << c.name;
      continue;
    }
    Bytes b = packed.value();
    c.edit(b);
    auto parsed = parse_udp_record(b, c.inject);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(parsed) << c.name << ": " << parsed.error().message;
    } else {
      ASSERT_FALSE(parsed) << c.name;
      EXPECT_EQ(parsed.error().message, c.refusal) << c.name;
    }
  }
}

TEST(UdpRecords, PackingRefusesWhatItCannotWrite) {
  UdpHeader h = sample();
  EXPECT_FALSE(pack_udp_record(h, kPayload, false, 256 + kPayload.size() - 1));
  EXPECT_TRUE(pack_udp_record(h, kPayload, false, 256 + kPayload.size()));
  EXPECT_FALSE(pack_udp_record(h, Bytes(kUdpMostPayload + 1), false));
  EXPECT_TRUE(pack_udp_record(h, Bytes(kUdpMostPayload), false));
  h.family = 5;
  EXPECT_FALSE(pack_udp_record(h, kPayload, false));
}

TEST(UdpRecords, ReadRequestAndAnswer) {
  auto read = parse_udp_read(encode(UdpRead{9, 4}));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read.value().request_id, 9u);
  EXPECT_EQ(read.value().scope, 4u);
  for (std::size_t at = 24; at < 32; ++at) {
    Bytes b = encode(UdpRead{9, 4});
    b[at] = 1;
    EXPECT_FALSE(parse_udp_read(b)) << at;
  }
  EXPECT_FALSE(parse_udp_read(encode(UdpRead{0, 4})));
  EXPECT_FALSE(parse_udp_read(encode(UdpRead{9, 0})));
  Bytes longer = encode(UdpRead{9, 4});
  longer.push_back(0);
  EXPECT_FALSE(parse_udp_read(longer));

  const Bytes answer = udp_answer(9, kUdpNoReplySlot);
  ASSERT_EQ(answer.size(), kUdpAnswerBytes);
  EXPECT_EQ(std::string(answer.begin(), answer.begin() + 4), "EUA1");
  auto parsed = parse_udp_answer(answer);
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(parsed.value().request_id, 9u);
  EXPECT_EQ(parsed.value().code, 0x1002u);
}

TEST(UdpRecords, SelectRequestsBindAHeaderToATarget) {
  UdpHeader h = sample();
  h.target_flags = kUdpTargetsUnbound;
  h.target_index = 0;
  auto request = pack_udp_select(h, 2);
  ASSERT_TRUE(request) << request.error().message;
  ASSERT_EQ(request.value().size(), 272u);
  EXPECT_EQ(std::string(request.value().begin(), request.value().begin() + 4), "EUS1");
  auto selection = parse_udp_select(request.value());
  ASSERT_TRUE(selection) << selection.error().message;
  EXPECT_EQ(selection.value().target_index, 2u);
  EXPECT_EQ(selection.value().header, h);

  Bytes longer = request.value();
  longer.push_back(0);
  base::store_le<std::uint32_t>(longer.data() + 8, 273);
  EXPECT_FALSE(parse_udp_select(longer));
  auto sixteen = pack_udp_select(h, 16);
  ASSERT_TRUE(sixteen);
  EXPECT_FALSE(parse_udp_select(sixteen.value()));
  Bytes reserved = request.value();
  reserved[270] = 1;
  EXPECT_FALSE(parse_udp_select(reserved));
  auto dual = pack_udp_select(sample(4, 6), 0);
  ASSERT_TRUE(dual);
  EXPECT_EQ(dual.value().size(), 304u);
  EXPECT_TRUE(parse_udp_select(dual.value()));

  auto answer = pack_udp_select_answer(h);
  ASSERT_TRUE(answer);
  EXPECT_EQ(std::string(answer.value().begin(), answer.value().begin() + 4), "EUT1");
  EXPECT_EQ(answer.value().size(), 256u);
}

TEST(UdpRecords, HeadersMatchTheScopePolicyByTargets) {
  const UdpHeader h = sample();
  UdpScopePolicy p;
  p.family = 4;
  p.scope = h.scope;
  p.policy = h.policy;
  p.values = h.policy_values;
  p.driver = h.driver;
  p.service = h.service;
  p.application = h.application;
  p.default_exit = id16(70);
  p.target_exits = {id16(80), h.physical_exit};
  EXPECT_TRUE(udp_policy_match(h, p));

  struct Case {
    const char* name;
    std::function<void(UdpHeader&, UdpScopePolicy&)> edit;
    bool matches;
  };
  const Case cases[] = {
      {"another family", [](UdpHeader&, UdpScopePolicy& q) { q.family = 6; }, false},
      {"another policy value", [](UdpHeader& x, UdpScopePolicy&) { x.policy_values[4] = 1; },
       false},
      {"another application", [](UdpHeader& x, UdpScopePolicy&) { x.application[3] = 0; },
       false},
      {"bound exit differs", [](UdpHeader&, UdpScopePolicy& q) { q.target_exits[1] = id16(3); },
       false},
      {"index beyond the targets", [](UdpHeader& x, UdpScopePolicy&) { x.target_index = 2; },
       false},
      {"unbound with the default exit",
       [&](UdpHeader& x, UdpScopePolicy&) {
         x.target_flags = kUdpTargetsUnbound;
         x.target_index = 0;
         x.physical_exit = id16(70);
       },
       true},
      {"unbound with a target's exit",
       [](UdpHeader& x, UdpScopePolicy&) {
         x.target_flags = kUdpTargetsUnbound;
         x.target_index = 0;
       },
       false},
      {"no targets with the default exit",
       [](UdpHeader& x, UdpScopePolicy& q) {
         q.target_exits.clear();
         x.target_flags = kUdpNoTargets;
         x.target_index = 0;
         x.physical_exit = id16(70);
       },
       true},
      {"no targets but flags 3",
       [](UdpHeader& x, UdpScopePolicy& q) {
         q.target_exits.clear();
         x.physical_exit = id16(70);
       },
       false},
  };
  for (const Case& c : cases) {
    UdpHeader x = h;
    UdpScopePolicy q = p;
    c.edit(x, q);
    EXPECT_EQ(udp_policy_match(x, q), c.matches) << c.name;
  }
}

TEST(UdpRecords, UnchangedComparisonsIgnoreOnlyTheirFields) {
  const UdpHeader h = sample();
  UdpHeader other = h;
  other.record_id = 99;
  other.payload_length = 400;
  EXPECT_TRUE(udp_unchanged(h, other));
  other.remaining_ms = 10;
  EXPECT_FALSE(udp_unchanged(h, other));
  other.target_index = 0;
  other.target_flags = kUdpTargetsUnbound;
  other.physical_exit = id16(5);
  EXPECT_TRUE(udp_selection_unchanged(h, other));
  other.flow = 1;
  EXPECT_FALSE(udp_selection_unchanged(h, other));
}

}  // namespace
}  // namespace quorvan::driver
