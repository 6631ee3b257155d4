/*
 * Checks the status snapshot of a route set and a few small accessors next to it. The tests
 * prepare groups, affinities, flows, samples and clock times through the fixture, take a snapshot
 * and compare its fields, including limits, rounding and times relative to the start. Flows are
 * recorded by id with a region and an address, and the last argument tells TCP (1) from UDP (0).
 * Lock handles are released before a snapshot is taken.
 */
#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "route_set_fixture.hpp"

namespace quorvan::v1_data_plane {
namespace {

using namespace std::chrono_literals;
using testing::choice;
using testing::ip;
using testing::nth_ipv4;
using testing::RouteSetFixture;

TEST(Status, CountsActiveDestinationsAndFlowsByRegion) {
  RouteSetFixture f;
  f.ready_group("fra");
  f.bind(nth_ipv4(1), "fra");
  f.bind(nth_ipv4(2), "fra");
  for (std::uint64_t id = 1; id <= 3; ++id) record_destination_observation(*f.route_set, id, "fra", nth_ipv4(1), 1);
  for (std::uint64_t id = 4; id <= 5; ++id) record_destination_observation(*f.route_set, id, "fra", nth_ipv4(1), 0);
  // A UDP flow whose only peer went quiet 60 s ago counts for its region, not as active.
  record_destination_observation(*f.route_set, 6, "fra", nth_ipv4(2), 0);
  // Ages the flow's single peer by hand, leaving the clock and so the other flows as they were.
  f.route_set->lock()->flows.at(6).peers.begin()->second = f.now() - 60s;

  auto status = snapshot_route_set_status(*f.route_set);
  EXPECT_EQ(status.active_destinations, 1u);
  ASSERT_EQ(status.groups.size(), 1u);
  EXPECT_EQ(status.groups[0].tcp_flows, 3u);
  // Two UDP flows to the first destination plus the quiet one to the second.
  EXPECT_EQ(status.groups[0].udp_flows, 3u);
  // The quiet destination does not count here, though the list below still shows both.
  EXPECT_EQ(status.groups[0].destinations, 1u);
  EXPECT_EQ(status.groups[0].state, "ready");
  ASSERT_EQ(status.destinations.size(), 2u);
  // Picks the entry with TCP flows, so the test does not depend on the order of the list.
  const auto& busy = status.destinations[0].tcp_flows ? status.destinations[0] : status.destinations[1];
  EXPECT_EQ(busy.tcp_flows, 3u);
  EXPECT_EQ(busy.udp_flows, 2u);
  EXPECT_EQ(busy.udp_socket_peers, 1u);
}

// With 70 destinations and room for 64, the six that carry flows are kept first and the remaining
// 58 places go to the quiet ones with the lowest ordinals. The result is 1 to 58 followed by 65 to
// 70.
TEST(Status, ListsTheBusiest64DestinationsInOrdinalOrder) {
  RouteSetFixture f;
  f.ready_group("fra");
  {
    auto locked = f.route_set->lock();
    for (std::uint32_t i = 1; i <= 70; ++i) {
      ASSERT_TRUE(std::holds_alternative<ExitAssignment>(
          attach_destination(locked.state, nth_ipv4(i), choice("fra"), f.now())));
    }
  }
  // Destinations 65..70 carry flows; the quiet ones with the highest ordinals drop out.
  for (std::uint32_t i = 65; i <= 70; ++i) record_destination_observation(*f.route_set, i, "fra", nth_ipv4(i), 1);
  auto status = snapshot_route_set_status(*f.route_set);
  ASSERT_EQ(status.destinations.size(), 64u);
  EXPECT_EQ(status.destinations.front().ordinal, 1u);
  EXPECT_EQ(status.destinations.front().reason, "best_estimate");
  // Indexes 57 and 58 are the seam where the list jumps from ordinal 58 to 65.
  EXPECT_EQ(status.destinations[57].ordinal, 58u);
  EXPECT_EQ(status.destinations[58].ordinal, 65u);
  EXPECT_EQ(status.destinations.back().ordinal, 70u);
}

TEST(Status, GroupSetupShowsTriggerTimesAndWarmth) {
  RouteSetFixture f;
  f.clock->advance(100ms);
  auto requested = f.now();
  {
    auto locked = f.route_set->lock();
    request_exit_group(locked.state, "fra", "relay-fra", requested, GroupTrigger::prewarm, *f.clock);
  }
  f.clock->advance(400ms);
  // The request came at 100 ms and the clock now reads 500 ms. The ready time is passed as 200 ms
  // later, giving 700, and the final argument is the offer time, giving 500.
  set_group_ready(f.route_set->lock().state, "fra", std::make_shared<testing::FakeSession>(), "g",
                  "fra-1", f.now() + 200ms, f.now());
  auto status = snapshot_route_set_status(*f.route_set);
  ASSERT_EQ(status.groups.size(), 1u);
  const auto& group = status.groups[0];
  EXPECT_EQ(group.exit_relay_id, "relay-fra");
  EXPECT_EQ(group.logical_route, "fra-1");
  ASSERT_TRUE(group.setup.has_value());
  EXPECT_EQ(group.setup->trigger, "prewarm");
  EXPECT_EQ(group.setup->requested_ms, 100u);
  EXPECT_EQ(group.setup->offer_ms, 500u);
  EXPECT_EQ(group.setup->ready_ms, 700u);
  EXPECT_TRUE(group.setup->warm);
}

// 93 days are 93 * 86400 = 8035200 seconds. An index of exactly that age is still accepted, and
// one second more replaces its text. When no index is present, the stored text is shown whatever
// the age.
TEST(Status, LocationIndexExpiresAfter93Days) {
  struct Case {
    bool present;
    std::uint64_t age;
    const char* text;
  };
  const char* stored = "location index loaded";
  for (auto c : {Case{true, 8'035'200, stored}, Case{true, 8'035'201,
                  "expired location index; network-only fallback"},
                 Case{false, 9'000'000, stored}}) {
    RouteSetFixture f;
    // The timestamp is computed from this fixture's own clock, so the age is exact.
    f.routing->location = {c.present, *f.clock->unix_ - c.age, stored};
    EXPECT_EQ(snapshot_route_set_status(*f.route_set).location_status, c.text) << c.age;
  }
}

// Shown as whole milliseconds: 12.5 rounds up to 13, 7.4 down to 7, and a negative sample becomes
// 0 so that it fits the unsigned field.
TEST(Status, ExitLegSampleIsRoundedAndClamped) {
  for (auto [sample, shown] : {std::pair{12.5f, 13u}, std::pair{-4.0f, 0u}, std::pair{7.4f, 7u}}) {
    RouteSetFixture f;
    f.bind(nth_ipv4(1), "fra");
    f.route_set->lock()->exit_leg_samples[nth_ipv4(1)] = sample;
    auto status = snapshot_route_set_status(*f.route_set);
    ASSERT_EQ(status.destinations.size(), 1u);
    EXPECT_EQ(status.destinations[0].sampled_exit_leg_ms, shown) << sample;
  }
}

TEST(Status, CopiesCountersAndFlagsAndWritesValidJson) {
  RouteSetSettings settings;
  settings.route_set_id = "rs-1";
  RouteSetFixture f(settings, AffinityMode::related_prefix);
  f.ready_group("fra");
  f.bind(nth_ipv4(1), "fra");
  record_destination_observation(*f.route_set, 1, "fra", nth_ipv4(1), 1);
  // The ready group in fra now goes against the preferences but is kept, which the status reports
  // as one such group.
  f.routing->excluded = {"fra"};
  f.routing->automatic = false;
  f.ingress->counters = {3, 2, 1};
  // An expired UDP hold counts as a refused flow too, while a held datagram has a counter of its
  // own.
  count_udp_hold_expired(*f.route_set);
  count_held_datagram(*f.route_set);
  f.clock->advance(1500ms);
  auto status = snapshot_route_set_status(*f.route_set);
  EXPECT_EQ(status.route_set_id, "rs-1");
  EXPECT_EQ(status.affinity, "related_prefix");
  EXPECT_EQ(status.kept_against_preferences, 1u);
  EXPECT_FALSE(status.automatic);
  EXPECT_EQ(status.age_ms, 1500u);
  EXPECT_EQ(status.ingress_links_opened, 3u);
  EXPECT_EQ(status.ingress_links_expired, 1u);
  EXPECT_EQ(status.refusals.udp_hold_expired, 1u);
  EXPECT_EQ(status.refused_flows, 1u);
  EXPECT_EQ(status.held_datagrams, 1u);
  EXPECT_EQ(status.process_epoch, 1u);
  std::string json;
  api_types::write_v1_route_set_status_json(status, json);
  // Reading the text back through the record parser shows that the writer's output is valid JSON
  // that fits the status record.
  auto read = base::json::read_json<api_types::V1RouteSetStatus>(json);
  ASSERT_TRUE(read.ok()) << json;
  EXPECT_EQ(read->groups.size(), 1u);
}

// The first relay of a path is its ingress. A group goes against the preferences when that relay
// is excluded, or when another one is preferred. Excluding B, the last relay, has no effect, and
// an empty path is never flagged.
TEST(Accessors, PreferenceEntryFlagsExcludedIngressAndPreferredIngress) {
  struct Case {
    std::vector<std::string> path;
    std::vector<std::string> excluded;
    std::optional<std::string> preferred;
    bool against;
  };
  const std::vector<Case> cases = {
      {{"A", "B"}, {"A"}, std::nullopt, true},
      {{"A", "B"}, {"B"}, std::nullopt, false},
      {{"A", "B"}, {}, "C", true},
      {{"C", "B"}, {}, "C", false},
      {{}, {"A"}, "C", false},
  };
  for (const auto& c : cases) {
    auto session = std::make_shared<testing::FakeSession>();
    // The standby path comes first and enters through A, so a check that took the first path and
    // not the primary one would fail some of these cases.
    session->status.paths = {{"standby", 5.0, {"A"}}, {"primary", 9.0, c.path}};
    ExitGroup group;
    group.state = GroupReady{session};
    auto entry = group_preference_entry(RelayPreferences{c.excluded, c.preferred}, group);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->against_preferences, c.against) << c.path.size();
  }
  // Requested and lost groups have no session to read a path from, so they give no entry.
  ExitGroup requested;
  requested.state = GroupRequested{};
  EXPECT_FALSE(group_preference_entry({}, requested).has_value());
  ExitGroup lost;
  lost.state = GroupLost{};
  EXPECT_FALSE(group_preference_entry({}, lost).has_value());
}

// An empty alias map means no routing by exit relay; a single alias is enough to turn it on.
TEST(Accessors, RoutesByExitRelayFollowsTheAliasMap) {
  RouteSetFixture f;
  EXPECT_FALSE(routes_by_exit_relay(*f.route_set));
  f.routing->aliases = {{"relay-b", "fra"}};
  EXPECT_TRUE(routes_by_exit_relay(*f.route_set));
}

}  // namespace
}  // namespace quorvan::v1_data_plane
