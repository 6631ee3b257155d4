/*
 * Exercises how a route set remembers destinations and flows as observations arrive, and what it
 * refuses once a table is full. The tests act through free functions, then open the locked state
 * to read the result. A flow holds its region and its own peers, while tracked destinations live
 * in a separate table, filled by observations and again when a flow retires. A refusal shows up as
 * the tracking_limit flag, not as a return value. Time comes from the fixture's clock, which the
 * tests advance by hand.
 */
#include <gtest/gtest.h>

#include "route_set_fixture.hpp"

namespace quorvan::v1_data_plane {
namespace {

using namespace std::chrono_literals;
using testing::ip;
using testing::nth_ipv4;
using testing::RouteSetFixture;

// Copies the flag out through a temporary guard that ends with the return expression, so no lock
// is left held for the next call. The tests use it only while they hold no guard of their own.
bool limit_raised(RouteSetFixture& f) { return f.route_set->lock()->tracking_limit; }

TEST(Tracking, MappedAddressIsOneDestinationAndEveryObservationNotifies) {
  RouteSetFixture f;
  auto version = f.route_set->state_version();
  record_destination_observation(*f.route_set, 1, "fra", ip("::ffff:192.0.2.7"), 1);
  record_destination_observation(*f.route_set, 1, "fra", ip("192.0.2.7"), 1);
  record_destination_observation(*f.route_set, 2, "fra", ip("::1"), 0);
  EXPECT_EQ(f.route_set->state_version(), version + 3);
  auto locked = f.route_set->lock();
  EXPECT_EQ(locked->tracked_destinations.size(), 2u);
  EXPECT_TRUE(locked->tracked_destinations.contains(ip("::1")));
  EXPECT_EQ(locked->flows.at(1).peers.size(), 1u);
}

TEST(Tracking, FullDestinationTableRefreshesKnownAddressesOnly) {
  RouteSetFixture f;
  {
    auto locked = f.route_set->lock();
    // Seeds the table directly up to its bound of 4096. The guard closes with this block, before
    // the calls below need the state.
    for (std::uint32_t i = 1; i <= 4096; ++i) locked->tracked_destinations[nth_ipv4(i)] = f.now();
  }
  f.clock->advance(1s);
  // Address 5 is already present, so even a full table takes its new time. The 1s step tells the
  // new stamp from the seeded one.
  record_destination_observation(*f.route_set, 1, "fra", nth_ipv4(5), 1);
  EXPECT_FALSE(limit_raised(f));
  EXPECT_EQ(f.route_set->lock()->tracked_destinations.at(nth_ipv4(5)), f.now());
  // 5000 lies outside the seeded 1 to 4096 and would need a new entry, so it is dropped and the
  // flag goes up.
  record_destination_observation(*f.route_set, 1, "fra", nth_ipv4(5000), 1);
  EXPECT_TRUE(limit_raised(f));
  EXPECT_FALSE(f.route_set->lock()->tracked_destinations.contains(nth_ipv4(5000)));
}

TEST(Tracking, FlowPeerBound) {
  RouteSetFixture f;
  for (std::uint32_t i = 1; i <= 64; ++i) record_destination_observation(*f.route_set, 7, "fra", nth_ipv4(i), 0);
  // Emptying the shared table shows that the bound of 64 counts the flow's own peers: address 3 is
  // still known and raises nothing, while the 65th peer is refused.
  f.route_set->lock()->tracked_destinations.clear();
  record_destination_observation(*f.route_set, 7, "fra", nth_ipv4(3), 0);
  EXPECT_FALSE(limit_raised(f));
  record_destination_observation(*f.route_set, 7, "fra", nth_ipv4(65), 0);
  EXPECT_TRUE(limit_raised(f));
  EXPECT_EQ(f.route_set->lock()->flows.at(7).peers.size(), 64u);
}

TEST(Tracking, ReusedFlowIdKeepsItsFirstRegion) {
  RouteSetFixture f;
  record_destination_observation(*f.route_set, 7, "fra", nth_ipv4(1), 1);
  record_destination_observation(*f.route_set, 7, "ams", nth_ipv4(1), 1);
  EXPECT_FALSE(limit_raised(f));
  // A known peer under the other region passed quietly. A new peer is refused, so "ams" adds
  // nothing to a flow opened as "fra".
  record_destination_observation(*f.route_set, 7, "ams", nth_ipv4(2), 1);
  EXPECT_TRUE(limit_raised(f));
  auto locked = f.route_set->lock();
  EXPECT_EQ(locked->flows.at(7).region_key, "fra");
  EXPECT_EQ(locked->flows.at(7).peers.size(), 1u);
}

TEST(Tracking, FlowTableBound) {
  RouteSetFixture f;
  for (std::uint64_t id = 0; id < 8192; ++id) {
    record_destination_observation(*f.route_set, id, "fra", nth_ipv4(1), 1);
  }
  EXPECT_FALSE(limit_raised(f));
  // Ids 0 to 8191 fill the table, so 9000 finds no room. The raised flag does not freeze existing
  // flows: id 5 still gains a second peer below.
  record_destination_observation(*f.route_set, 9000, "fra", nth_ipv4(1), 1);
  EXPECT_TRUE(limit_raised(f));
  record_destination_observation(*f.route_set, 5, "fra", nth_ipv4(2), 1);
  auto locked = f.route_set->lock();
  EXPECT_EQ(locked->flows.size(), 8192u);
  EXPECT_EQ(locked->flows.at(5).peers.size(), 2u);
}

TEST(Tracking, ObservationRecordsTheSelectedProcess) {
  RouteSetFixture f;
  // Has to come before the observation, which ties the destination to the process selected at that
  // moment.
  set_selected_process(*f.route_set, 4242, 3);
  record_destination_observation(*f.route_set, 1, "fra", nth_ipv4(1), 1);
  EXPECT_EQ(f.route_set->lock()->destination_processes.at(nth_ipv4(1)), (SelectedProcess{4242, 3}));
}

TEST(Tracking, RegionsUsedAreTakenSortedOnce) {
  RouteSetFixture f;
  record_destination_observation(*f.route_set, 1, "lon", nth_ipv4(1), 1);
  record_destination_observation(*f.route_set, 2, "ams", nth_ipv4(1), 1);
  record_destination_observation(*f.route_set, 3, "lon", nth_ipv4(1), 1);
  // Taking drains the set, so the second call finds it empty; the two "lon" flows collapse into
  // one entry.
  EXPECT_EQ(take_regions_used(*f.route_set), (std::vector<std::string>{"ams", "lon"}));
  EXPECT_TRUE(take_regions_used(*f.route_set).empty());
}

TEST(Tracking, RetireFlowFoldsPeersIntoTrackedDestinations) {
  RouteSetFixture f;
  record_destination_observation(*f.route_set, 1, "fra", nth_ipv4(1), 1);
  // With the table emptied, the entry found after retirement must come from the flow's peers. Its
  // stamp is the retirement time, 2s after the observation.
  f.route_set->lock()->tracked_destinations.clear();
  f.clock->advance(2s);
  retire_flow(*f.route_set, 1);
  {
    auto locked = f.route_set->lock();
    EXPECT_TRUE(locked->flows.empty());
    EXPECT_EQ(locked->tracked_destinations.at(nth_ipv4(1)), f.now());
  }
  auto version = f.route_set->state_version();
  // Retiring an id that has no flow still moves the version.
  retire_flow(*f.route_set, 99);
  EXPECT_EQ(f.route_set->state_version(), version + 1);
}

TEST(Tracking, FirstForwardAndReplyKeepTheirFirstInstant) {
  RouteSetFixture f;
  touch_destination(*f.route_set, nth_ipv4(1));  // no first contact: nothing happens
  {
    auto locked = f.route_set->lock();
    FirstContact contact;
    contact.first_seen = f.now();
    locked->first_contacts.emplace(nth_ipv4(1), contact);
  }
  auto first = f.now();
  touch_destination(*f.route_set, nth_ipv4(1));
  mark_destination_replied(*f.route_set, nth_ipv4(1));
  // The second round runs 1s later, so an overwritten instant would no longer equal the captured
  // one.
  f.clock->advance(1s);
  touch_destination(*f.route_set, nth_ipv4(1));
  mark_destination_replied(*f.route_set, nth_ipv4(1));
  auto locked = f.route_set->lock();
  EXPECT_EQ(locked->first_contacts.at(nth_ipv4(1)).first_forward, first);
  EXPECT_EQ(locked->first_contacts.at(nth_ipv4(1)).first_reply, first);
}

TEST(Tracking, FlowTransportOfferIsTheReadyGroupsSession) {
  RouteSetFixture f;
  auto session = f.ready_group("fra");
  record_destination_observation(*f.route_set, 1, "fra", nth_ipv4(1), 1);
  // Only "fra" has a ready group, so flow 2 gets no offer. Flow 3 was never observed and gets none
  // either.
  record_destination_observation(*f.route_set, 2, "ams", nth_ipv4(1), 1);
  EXPECT_EQ(flow_transport_offer(*f.route_set, 1), ExitSessionHandle(session));
  EXPECT_FALSE(flow_transport_offer(*f.route_set, 2).has_value());
  EXPECT_FALSE(flow_transport_offer(*f.route_set, 3).has_value());
}

}  // namespace
}  // namespace quorvan::v1_data_plane
