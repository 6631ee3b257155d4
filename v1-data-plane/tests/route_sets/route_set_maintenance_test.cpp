/*
 * Drives run_route_set_maintenance through its duties: draining sessions, marking lost groups, and
 * retiring idle destinations and groups. It also covers the prepare and prewarm steps that fill
 * the group budget ahead of need. Time passes only through the fixture's clock, so each test sets
 * up groups, advances it and runs one pass by hand. Guards are confined to short scopes or single
 * expressions where another pass or prepare call follows.
 */
#include <gtest/gtest.h>

#include "route_set_fixture.hpp"

namespace quorvan::v1_data_plane {
namespace {

using namespace std::chrono_literals;
using testing::choice;
using testing::nth_ipv4;
using testing::RouteSetFixture;

TEST(Maintenance, KeepsTheLastIdleReadyGroupAndRetiresTheOlderOne) {
  RouteSetFixture f;
  auto older = f.ready_group("ams");
  f.clock->advance(1s);
  auto newer = f.ready_group("fra");
  // "ams" is now idle for 302 s and "fra" for 301 s. Both have idled long enough, yet "fra" stays
  // because a route set keeps its last ready group.
  f.clock->advance(301s);
  run_route_set_maintenance(*f.route_set);
  {
    auto locked = f.route_set->lock();
    EXPECT_FALSE(locked->groups.contains("ams"));
    EXPECT_TRUE(locked->groups.contains("fra"));
  }
  // Retiring a group both stops and closes its session, once each.
  EXPECT_EQ(older->stops, 1);
  EXPECT_EQ(older->closes, 1);
  // After 602 idle seconds the group still stays, so being the last ready one outweighs any
  // further idle time in this test.
  f.clock->advance(301s);
  run_route_set_maintenance(*f.route_set);
  EXPECT_TRUE(f.route_set->lock()->groups.contains("fra"));
  EXPECT_EQ(newer->closes, 0);
}

TEST(Maintenance, PreparedGroupWaitsForItsProcessUntilPrepareHold) {
  RouteSetFixture f;
  f.ready_group("keep");  // stays busy so that the prepared group is not the last ready one
  f.bind(nth_ipv4(1), "keep");
  auto session = std::make_shared<testing::FakeSession>();
  {
    auto locked = f.route_set->lock();
    request_exit_group(locked.state, "fra", std::nullopt, f.now(), GroupTrigger::prepare, *f.clock);
    set_group_ready(locked.state, "fra", session, "g", "fra-1", f.now());
    // The activity time lies 10000 s ahead, so the destination does not go idle in the 900 s this
    // test covers and "keep" stays bound.
    locked->tracked_destinations[nth_ipv4(1)] = f.now() + 10000s;
  }
  f.clock->advance(600s);
  run_route_set_maintenance(*f.route_set);
  // After 600 s without a selected process the prepared group is still held, although an ordinary
  // idle group would be gone after 300 s.
  EXPECT_TRUE(f.route_set->lock()->groups.contains("fra"));
  // From here the ordinary 300 s idle limit counts anew: the group is kept at 299 s and retired at
  // exactly 300 s.
  set_selected_process(*f.route_set, 1, 1);  // restarts its idle time
  f.clock->advance(299s);
  run_route_set_maintenance(*f.route_set);
  EXPECT_TRUE(f.route_set->lock()->groups.contains("fra"));
  f.clock->advance(1s);
  run_route_set_maintenance(*f.route_set);
  EXPECT_FALSE(f.route_set->lock()->groups.contains("fra"));
}

TEST(Maintenance, StoppedSessionMakesTheGroupLost) {
  RouteSetFixture f;
  auto session = f.ready_group("fra");
  f.ready_group("ams");
  session->status.state = "stopped";
  // The waiting observation shows whether the pass reads the session before it notices the stop.
  // The sample count of 0 below proves that it does not.
  session->observations = {{5.0f, nth_ipv4(1), 1}};
  auto version = f.route_set->state_version();
  run_route_set_maintenance(*f.route_set);
  auto locked = f.route_set->lock();
  const auto& group = locked->groups.at("fra");
  EXPECT_TRUE(group.lost());
  EXPECT_EQ(group.group_error, "exit session lost");
  EXPECT_EQ(session->stops, 1);
  EXPECT_EQ(locked->counters.passive_samples, 0u);  // a lost session is not drained
  // Losing a group must bump the version, or those who watch the route set would not learn of it.
  EXPECT_GT(f.route_set->state_version(), version);
}

TEST(Maintenance, FeedsSamplesAndObservationsToTheEvidence) {
  RouteSetFixture f;
  auto session = f.ready_group("fra");
  f.bind(nth_ipv4(1), "fra");
  f.route_set->lock()->tracked_destinations[nth_ipv4(1)] = f.now();
  // Only the primary path's round trip is passed on to routing, so 21.0 is expected and the
  // standby's 3.0 is not.
  session->status.paths = {{"standby", 3.0, {}}, {"primary", 21.0, {}}};
  session->observations = {{5.0f, nth_ipv4(1), 1}, {6.0f, nth_ipv4(2), 1}};
  {
    auto locked = f.route_set->lock();
    // These 4095 entries leave a single free place in the table. The first observation takes it as
    // entry 4096 and the second finds no room.
    for (std::uint32_t i = 100; i < 100 + 4095; ++i) locked->exit_leg_samples[nth_ipv4(i)] = 1.0f;
  }
  run_route_set_maintenance(*f.route_set);
  auto locked = f.route_set->lock();
  // Both observations still count and reach the evidence. The full table limits only what is kept
  // in exit_leg_samples.
  EXPECT_EQ(locked->counters.passive_samples, 2u);
  EXPECT_EQ(locked->exit_leg_samples.at(nth_ipv4(1)), 5.0f);
  EXPECT_FALSE(locked->exit_leg_samples.contains(nth_ipv4(2)));  // the table was full
  EXPECT_EQ(f.routing->evidence.size(), 2u);
  ASSERT_EQ(f.routing->path_samples.size(), 1u);
  EXPECT_EQ(f.routing->path_samples[0], (std::pair<std::string, std::optional<double>>{"fra", 21.0}));
  EXPECT_EQ(f.routing->prunes, 1);
}

TEST(Maintenance, RetiresIdleDestinationsAndArchivesThem) {
  RouteSetFixture f({}, AffinityMode::game_wide);
  f.ready_group("fra");
  {
    auto locked = f.route_set->lock();
    attach_destination(locked.state, nth_ipv4(1), choice("fra"), f.now());
    attach_destination(locked.state, nth_ipv4(1000), choice("fra"), f.now());
    // The mode changes after both destinations were attached, so a game-wide key is left over
    // under per-destination mode. It must be cleared with the last destination whatever the mode
    // now is.
    locked->affinity.mode = AffinityMode::per_destination;
    ASSERT_TRUE(locked->affinity.game_wide_key.has_value());
  }
  // Exactly 300 s of idle time is enough to retire a destination.
  f.clock->advance(300s);
  run_route_set_maintenance(*f.route_set);
  auto locked = f.route_set->lock();
  EXPECT_TRUE(locked->affinity.exact_keys.empty());
  EXPECT_FALSE(locked->affinity.game_wide_key.has_value());
  EXPECT_EQ(locked->counters.retired_destinations, 2u);
  // Retired destinations move to the archive list, while their ordinals and affinity keys are
  // dropped.
  EXPECT_EQ(locked->retired_destinations_list.size(), 2u);
  EXPECT_TRUE(locked->destination_ordinals.empty());
}

TEST(Maintenance, StoppedRouteSetIsLeftAlone) {
  RouteSetFixture f;
  f.add_group("fra", GroupRequested{f.now(), 1, false}, GroupTrigger::destination);
  f.route_set->lock()->stopped = true;
  // A destination request that is not connecting expires after 3 s, so 10 s would fail this one if
  // the pass did any work.
  f.clock->advance(10s);
  auto version = f.route_set->state_version();
  run_route_set_maintenance(*f.route_set);
  EXPECT_EQ(f.route_set->state_version(), version);
  EXPECT_TRUE(f.route_set->lock()->groups.at("fra").requested());
}

TEST(Maintenance, TickEndsOnceTheRouteSetIsGone) {
  RouteSetFixture f;
  std::weak_ptr<RouteSet> weak = f.route_set;
  EXPECT_TRUE(route_set_maintenance_tick(weak));
  // The fixture must hold the only strong reference here. Once it is gone the weak pointer cannot
  // be locked, and the false result tells the caller to end its ticks.
  f.route_set.reset();
  EXPECT_FALSE(route_set_maintenance_tick(weak));
}

TEST(Prepare, AsksForFreeSlotsAndKeepsPlannedKeysOnce) {
  RouteSetSettings settings;
  settings.max_exit_groups = 4;
  settings.prewarm_groups = 6;
  RouteSetFixture f(settings);
  f.ready_group("start", true);
  f.add_group("ams", GroupRequested{f.now(), 1, false}, GroupTrigger::destination);
  f.routing->prepare_answer = {"fra", "lon", "par", "waw"};
  auto chosen = prepare_route_set(*f.route_set);
  // Routing is asked for 3 regions but answers with 4, so the surplus "waw" is left out of the
  // chosen ones.
  EXPECT_EQ(f.routing->prepare_counts, std::vector<std::size_t>{3});
  EXPECT_EQ(chosen, (std::vector<std::string>{"fra", "lon", "par"}));
  {
    auto locked = f.route_set->lock();
    EXPECT_EQ(locked->groups.at("fra").trigger, GroupTrigger::prepare);
    // The new groups are still requested, so the preparation is not settled yet.
    EXPECT_FALSE(locked->preparation->settled_at.has_value());
  }
  // "par" loses its group but remains in the plan, so preparing it again must not list it a second
  // time.
  f.route_set->lock()->groups.erase("par");
  prepare_route_set(*f.route_set);
  auto locked = f.route_set->lock();
  EXPECT_EQ(locked->preparation->planned, (std::vector<std::string>{"fra", "lon", "par"}));
}

TEST(Prepare, NotAutomaticDoesNothing) {
  RouteSetFixture f;
  f.routing->automatic = false;
  f.routing->prepare_answer = {"fra"};
  EXPECT_TRUE(prepare_route_set(*f.route_set).empty());
  // Prewarming is held back by the same switch, even when the regions are given directly.
  EXPECT_EQ(prewarm_exit_groups(*f.route_set, {"fra"}), 0u);
  EXPECT_FALSE(f.route_set->lock()->preparation.has_value());
}

TEST(Prewarm, LimitIsOneBelowTheBudgetAndAtMostThree) {
  struct Case {
    std::uint64_t max_groups, want;
  };
  // The limit is the smaller of the budget minus one and 3: a budget of 1 gives 0, 3 gives 2, and
  // 5 gives 3 rather than 4.
  for (auto c : {Case{1, 0}, Case{3, 2}, Case{5, 3}}) {
    RouteSetSettings settings;
    settings.max_exit_groups = c.max_groups;
    RouteSetFixture f(settings);
    f.ready_group("start", true);
    EXPECT_EQ(prewarm_exit_groups(*f.route_set, {"a", "b", "c", "d", "e"}), c.want) << c.max_groups;
    EXPECT_EQ(f.route_set->lock()->counters.groups_prewarmed, c.want);
  }
}

TEST(Prewarm, SkipsExistingAndRefusedRegions) {
  RouteSetFixture f;
  f.add_group("a", GroupRequested{f.now(), 1, false}, GroupTrigger::destination);
  f.routing->no_prewarm = {"b"};
  // "a" already has a group and routing refuses "b", so only "c" and "d" are created and counted.
  EXPECT_EQ(prewarm_exit_groups(*f.route_set, {"a", "b", "c", "d"}), 2u);
  auto locked = f.route_set->lock();
  EXPECT_TRUE(locked->groups.at("c").awaiting_first_destination);
  EXPECT_FALSE(locked->groups.contains("b"));
}

TEST(LostGroupInUse, StartGroupOrBoundRegion) {
  RouteSetFixture f;
  f.add_group("fra", GroupLost{}, GroupTrigger::destination);
  // A lost group that is neither the start group nor bound to a destination does not count as in
  // use.
  EXPECT_FALSE(lost_group_in_use(*f.route_set));
  f.bind(nth_ipv4(1), "fra");
  EXPECT_TRUE(lost_group_in_use(*f.route_set));
  RouteSetFixture g;
  // A failed group counts as well as a lost one, and the start group needs no bound destination.
  g.add_group("ams", GroupFailed{g.now()}, GroupTrigger::start);
  g.route_set->lock()->groups.at("ams").start_group = true;
  EXPECT_TRUE(lost_group_in_use(*g.route_set));
}

}  // namespace
}  // namespace quorvan::v1_data_plane
