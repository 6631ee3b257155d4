/*
 * Exercises the placement of UDP datagrams into flows: place_udp_flow reuses the flow that already
 * holds a remote, adds the remote to a flow of the same socket with room, or opens a new flow
 * within the limits per socket, group and table. The flow map, the socket index and the group
 * counts must change together, which check_invariants() verifies. Flow ids for relay flows come
 * from a counter and a floor kept by the caller, while development flows take an id offered by
 * their owner. Instants are passed in, so idle limits are tested at their exact edge.
 */
#include "v1_client_service/udp_table.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "support/udp_captures.hpp"

namespace quorvan::v1_client_service {
namespace {

using namespace std::chrono_literals;

// Well above the clock's zero, leaving room for instants before it.
const UdpInstant kT0 = UdpInstant{} + 1000s;

// A different last octet or remote port makes a different remote endpoint. The defaults pair up
// with those of key_of().
UdpCaptureBinding binding_to(std::uint8_t last_octet, std::uint16_t remote_port = 27015,
                             std::uint16_t local_port = 50000) {
  UdpCaptureBinding b;
  b.local_address = {10, 0, 0, 2};
  b.remote_address = {93, 184, 216, last_octet};
  b.local_port = local_port;
  b.remote_port = remote_port;
  b.family = 4;
  b.flow = {21, 22, 3, 0, 0};
  return b;
}

// The remote is not part of the key, so all remotes of one socket share a key and one list in the
// socket index.
UdpFlowKey key_of(std::uint16_t local_port = 50000, std::uint16_t group = 1,
                  UdpFlowKind kind = UdpFlowKind::relay_association) {
  UdpFlowKey key;
  key.local_address = {10, 0, 0, 2};
  key.local_port = local_port;
  key.session_group = group;
  key.family = 4;
  key.kind = kind;
  key.route_identity = test_support::route_identity_of(1);
  key.scope = {11, 12, 3};
  return key;
}

struct Table : ::testing::Test {
  UdpFlowTable table;
  // Carried from one placement to the next. A test that resets the table must reset both as well
  // if it expects ids to start at 1 again.
  std::uint64_t counter = 0;
  std::uint64_t floor = 0;

  base::Result<UdpFlowPlacement, UdpFlowRefusal> place(
      const UdpCaptureBinding& b, const UdpFlowKey& key, UdpInstant now,
      std::optional<std::uint64_t> previous = std::nullopt) {
    return place_udp_flow(table, b, key, nullptr, now, previous, counter, floor);
  }
  // Remote endpoints 0..n-1 of one socket, all placed at `now`.
  void fill(std::size_t n, UdpInstant now, const UdpFlowKey& key = key_of()) {
    // The ASSERT leaves only this helper; the calling test goes on after a failure.
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_TRUE(place(binding_to(1, static_cast<std::uint16_t>(1000 + i)), key, now).ok());
    }
  }
  // Recounts everything from the flows: each flow is listed under its key, no list is empty or
  // names a missing flow, and no flow holds more than kPeersPerFlow peers.
  void check_invariants() {
    std::map<std::uint16_t, std::uint64_t> groups;
    for (const auto& [id, flow] : table.flows) {
      ++groups[flow.key.session_group];
      const auto& list = table.socket_index.at(flow.key);
      EXPECT_NE(std::find(list.begin(), list.end(), id), list.end());
      EXPECT_LE(flow.peers.size(), kPeersPerFlow);
    }
    for (const auto& [key, list] : table.socket_index) {
      EXPECT_FALSE(list.empty());
      for (auto id : list) EXPECT_TRUE(table.flows.contains(id));
    }
    // Comparing sizes catches a group left behind with a count of zero, which the loop below would
    // not visit.
    EXPECT_EQ(groups.size(), table.group_counts.size());
    for (const auto& [group, count] : groups) EXPECT_EQ(table.group_counts.at(group), count);
  }
};

TEST_F(Table, MalformedBindingsChangeNothing) {
  auto port_zero = binding_to(1, 0);
  auto family_five = binding_to(1);
  family_five.family = 5;
  for (const auto& b : {port_zero, family_five}) {
    auto placed = place(b, key_of(), kT0);
    ASSERT_FALSE(placed.ok());
    EXPECT_EQ(placed.error(), UdpFlowRefusal::Malformed);
  }
  EXPECT_TRUE(table.flows.empty());
  // The binding is checked before an id is drawn, so a refusal uses none up.
  EXPECT_EQ(counter, 0u);
}

TEST_F(Table, FirstDatagramOpensFlowOneAndTheSameRemoteReusesIt) {
  auto first = place(binding_to(1), key_of(), kT0);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->flow_id, 1u);
  EXPECT_FALSE(first->spill);
  EXPECT_EQ(counter, 1u);
  // The floor rises to the id just issued, and reuse of a flow moves neither value.
  EXPECT_EQ(floor, 1u);
  auto again = place(binding_to(1), key_of(), kT0 + 1s);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->flow_id, 1u);
  EXPECT_EQ(counter, 1u);
  EXPECT_EQ(table.group_counts.at(1), 1u);
  check_invariants();
}

// One older peer and 63 fresh ones fill flow 1 with 64. If the older one was last seen 61.9 s ago
// the next remote spills to flow 2; at 62.0 s its slot is freed and the remote stays on flow 1.
TEST_F(Table, TheSixtyFifthRemoteSpillsUnlessAPeerIsIdle) {
  struct Case {
    std::chrono::milliseconds first_peer_age;
    bool spill;
  };
  for (const auto& c : {Case{61'900ms, true}, Case{62'000ms, false}}) {
    table = {};
    counter = floor = 0;
    const auto now = kT0 + 100s;
    ASSERT_TRUE(place(binding_to(1, 999), key_of(), now - c.first_peer_age).ok());
    fill(63, now);
    auto placed = place(binding_to(2), key_of(), now);
    ASSERT_TRUE(placed.ok());
    EXPECT_EQ(placed->spill, c.spill) << c.first_peer_age.count();
    EXPECT_EQ(placed->flow_id, c.spill ? 2u : 1u);
    check_invariants();
  }
}

TEST_F(Table, AnIdlePeerIsDroppedAtSixtyTwoSeconds) {
  // A closed peer on flow 1 keeps the endpoint off that flow until it is idle.
  struct Case {
    std::chrono::milliseconds age;
    std::uint64_t flow;
  };
  for (const auto& c : {Case{61'900ms, 2}, Case{62'000ms, 1}}) {
    table = {};
    counter = floor = 0;
    ASSERT_TRUE(place(binding_to(1), key_of(), kT0).ok());
    // Passing 1 as the previous flow closes the peer there and opens flow 2 for the same endpoint.
    // At 61.9 s the endpoint is still found on flow 2; at 62 s the closed peer has expired and
    // flow 1 takes it again.
    ASSERT_TRUE(place(binding_to(1), key_of(), kT0, 1).ok());
    auto again = place(binding_to(1), key_of(), kT0 + c.age);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->flow_id, c.flow) << c.age.count();
    EXPECT_FALSE(again->spill);
    check_invariants();
  }
}

TEST_F(Table, SocketGroupAndTableLimits) {
  // 16 flows of one socket: 16 * 64 remotes.
  fill(16 * kPeersPerFlow, kT0);
  EXPECT_EQ(table.socket_index.at(key_of()).size(), 16u);
  // Needs a seventeenth flow for one socket. That limit has its own error, although group and
  // table still have room.
  auto seventeenth = place(binding_to(2), key_of(), kT0);
  ASSERT_FALSE(seventeenth.ok());
  EXPECT_EQ(seventeenth.error(), UdpFlowRefusal::TooManyRemotes);

  // Group 1 now has 16 flows; first flows of new sockets fill it to 96, then spills refuse while
  // first flows still open up to 128.
  for (std::uint16_t port = 1; table.group_counts.at(1) < 96; ++port) {
    ASSERT_TRUE(place(binding_to(1, 27015, port), key_of(port), kT0).ok());
  }
  auto spill = place(binding_to(9, 27015, 1), key_of(1), kT0);
  ASSERT_TRUE(spill.ok()) << "the endpoint joins the socket's flow, which has room";
  // The flow holds two peers already, so 62 more bring it to 64 and the next remote would need a
  // spill.
  fill(kPeersPerFlow - 2, kT0, key_of(1));
  auto refused = place(binding_to(200), key_of(1), kT0);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), UdpFlowRefusal::SpillHeadroom);
  // 32 new sockets get through where the spill did not: first flows may use the group's last
  // places, from 96 up to 128.
  for (std::uint16_t port = 200; table.group_counts.at(1) < 128; ++port) {
    ASSERT_TRUE(place(binding_to(1, 27015, port), key_of(port), kT0).ok());
  }
  auto full = place(binding_to(1, 27015, 999), key_of(999), kT0);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error(), UdpFlowRefusal::TooManySockets);
  check_invariants();
}

TEST_F(Table, TableLimitsAcrossGroups) {
  // 480 first flows over groups of 80 each (below every group limit).
  for (std::uint16_t i = 0; i < 480; ++i) {
    // Groups 10 to 15 hold 80 flows each, so a refusal below can only come from the table's total.
    const std::uint16_t group = static_cast<std::uint16_t>(10 + i / 80);
    ASSERT_TRUE(place(binding_to(1, 27015, 1 + i), key_of(1 + i, group), kT0).ok()) << i;
  }
  // A further flow for socket 1 needs a spill: refused at 480 flows.
  fill(kPeersPerFlow - 1, kT0, key_of(1, 10));
  auto spill = place(binding_to(77), key_of(1, 10), kT0);
  ASSERT_FALSE(spill.ok());
  EXPECT_EQ(spill.error(), UdpFlowRefusal::SpillHeadroom);
  for (std::uint16_t i = 0; table.flows.size() < 512; ++i) {
    ASSERT_TRUE(place(binding_to(1, 27015, 2000 + i), key_of(2000 + i, 20), kT0).ok());
  }
  // Group 21 is still empty, so it is the total of 512 that refuses this first flow.
  auto over = place(binding_to(1, 27015, 9000), key_of(9000, 21), kT0);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), UdpFlowRefusal::TooManySockets);
}

TEST_F(Table, CounterAtTheTopAndBelowTheFloor) {
  // There is no next id to draw. The counter must stay at its maximum and not wrap to 0, which
  // would issue old ids again.
  counter = std::numeric_limits<std::uint64_t>::max();
  floor = 0;
  auto top = place(binding_to(1), key_of(), kT0);
  ASSERT_FALSE(top.ok());
  EXPECT_EQ(top.error(), UdpFlowRefusal::TooManySockets);
  EXPECT_EQ(counter, std::numeric_limits<std::uint64_t>::max());

  counter = 4;
  floor = 9;
  auto below = place(binding_to(1), key_of(), kT0);
  ASSERT_FALSE(below.ok());
  EXPECT_EQ(below.error(), UdpFlowRefusal::TooManySockets);
  // The counter advances to 5 although the placement is refused, because 5 lies below the floor of
  // 9. No flow is recorded and the floor is kept.
  EXPECT_EQ(counter, 5u);
  EXPECT_EQ(floor, 9u);
  EXPECT_TRUE(table.flows.empty());
}

// Without an offered id a new flow is refused, but `required` is set so the caller knows to obtain
// one and try again. Reusing a flow needs no id, so the last call succeeds without one and leaves
// the flag alone.
TEST_F(Table, DevelopmentIdsComeFromTheOwner) {
  const auto key = key_of(50000, 1, UdpFlowKind::development);
  bool required = false;
  auto none = place_dev_udp_flow(table, binding_to(1), key, nullptr, kT0, std::nullopt, required,
                                 std::nullopt);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), UdpFlowRefusal::TooManySockets);
  EXPECT_TRUE(required);
  required = false;
  auto offered =
      place_dev_udp_flow(table, binding_to(1), key, nullptr, kT0, std::nullopt, required, 42);
  ASSERT_TRUE(offered.ok());
  EXPECT_EQ(offered->flow_id, 42u);
  required = false;
  auto reuse = place_dev_udp_flow(table, binding_to(1), key, nullptr, kT0, std::nullopt, required,
                                  std::nullopt);
  ASSERT_TRUE(reuse.ok());
  EXPECT_EQ(reuse->flow_id, 42u);
  EXPECT_FALSE(required);
}

TEST_F(Table, APreviousFlowClosesThePeerThere) {
  ASSERT_TRUE(place(binding_to(1), key_of(), kT0).ok());
  // The closed peer stays on flow 1 and bars the endpoint from it, so a flow with 63 free places
  // still leads to a spill.
  auto moved = place(binding_to(1), key_of(), kT0 + 1s, 1);
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved->flow_id, 2u);
  EXPECT_TRUE(moved->spill);
  EXPECT_TRUE(table.flows.at(1).peers.begin()->second.closed);
  auto next = place(binding_to(1), key_of(), kT0 + 2s);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->flow_id, 2u);
  // An idle peer on the previous flow is removed instead of closed.
  auto later = place(binding_to(1), key_of(), kT0 + 70s, 2);
  ASSERT_TRUE(later.ok());
  EXPECT_TRUE(table.flows.at(2).peers.empty());
  check_invariants();
}

TEST_F(Table, RemovalDropsCountsAndIndexEntries) {
  ASSERT_TRUE(place(binding_to(1), key_of(50000, 5), kT0).ok());
  // An unknown id is ignored.
  remove_udp_flow(table, 99);
  EXPECT_EQ(table.flows.size(), 1u);
  remove_udp_flow(table, 1);
  EXPECT_TRUE(table.flows.empty());
  // The last flow of a group or socket takes its entry with it, so no zero count or empty list
  // remains.
  EXPECT_TRUE(table.group_counts.empty());
  EXPECT_TRUE(table.socket_index.empty());
}

TEST_F(Table, LiveDevelopmentPeersAnswerForUnderThirtySeconds) {
  const auto dev = key_of(50000, 1, UdpFlowKind::development);
  bool required = false;
  ASSERT_TRUE(
      place_dev_udp_flow(table, binding_to(1), dev, nullptr, kT0, std::nullopt, required, 7).ok());
  // A relay flow to the same remote, with the id now held in `counter`, for the last check.
  ASSERT_TRUE(place(binding_to(1), key_of(50001), kT0).ok());
  const auto remote = api_types::SocketAddress::ipv4({93, 184, 216, 1}, 27015);
  std::array<std::uint8_t, 16> mapped{};
  // Spells the remote as an IPv4-mapped IPv6 address, ::ffff:93.184.216.1. The lookup has to match
  // it to the peer stored as IPv4.
  mapped[10] = mapped[11] = 0xff;
  mapped[12] = 93; mapped[13] = 184; mapped[14] = 216; mapped[15] = 1;
  const auto* found = find_live_dev_peer(table, 7, api_types::SocketAddress::ipv6(mapped, 27015),
                                         kT0 + 29'900ms);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->remote_port, 27015);
  // Exactly 30 s is already too old; 29.9 s above was still live.
  EXPECT_EQ(find_live_dev_peer(table, 7, remote, kT0 + 30s), nullptr);
  EXPECT_EQ(find_live_dev_peer(table, counter, remote, kT0), nullptr) << "relay flows never answer";
}

}  // namespace
}  // namespace quorvan::v1_client_service
