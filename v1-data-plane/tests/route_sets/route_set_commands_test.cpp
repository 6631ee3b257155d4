/*
 * Runs the route set's commands against RouteSetFixture and checks what each one keeps, drops and
 * returns. Setup that needs direct access to the state happens in a short scope holding the lock,
 * which closes before the command runs; the lock is then taken again to inspect the result. Where
 * a command should change nothing visible, the state version is compared before and after.
 */
#include <gtest/gtest.h>

#include "route_set_fixture.hpp"

namespace quorvan::v1_data_plane {
namespace {

using namespace std::chrono_literals;
using testing::choice;
using testing::nth_ipv4;
using testing::RouteSetFixture;

// The four groups cover one state each: ready, failed, lost and requested. The reset removes the
// failed and lost ones and keeps the other two.
TEST(Commands, ResetEndsTheEpochAndArchivesDestinations) {
  RouteSetFixture f;
  auto ready = f.ready_group("fra");
  f.add_group("ams", GroupFailed{f.now() + 60s}, GroupTrigger::destination);
  f.add_group("lon", GroupLost{}, GroupTrigger::destination);
  f.add_group("par", GroupRequested{f.now(), 5, false}, GroupTrigger::destination);
  set_selected_process(*f.route_set, 77, 1);
  {
    auto locked = f.route_set->lock();
    // Seventy destinations exceed the archive's limit, so the count after the reset shows the cut
    // to 64.
    for (std::uint32_t i = 1; i <= 70; ++i) {
      ASSERT_TRUE(std::holds_alternative<ExitAssignment>(
          attach_destination(locked.state, nth_ipv4(i), choice("fra"), f.now())));
    }
    locked->tracking_limit = true;
    locked->error = "something";
  }
  record_destination_observation(*f.route_set, 1, "fra", nth_ipv4(1), 1);
  reset_route_set(*f.route_set);
  auto locked = f.route_set->lock();
  EXPECT_EQ(locked->process_epoch, 2u);
  EXPECT_FALSE(locked->selected_process.has_value());
  EXPECT_EQ(locked->retired_destinations_list.size(), 64u);
  EXPECT_EQ(locked->retired_destinations_list[0].tcp_flows, 0u);
  EXPECT_TRUE(locked->affinity.exact_keys.empty());
  EXPECT_TRUE(locked->destination_ordinals.empty());
  EXPECT_EQ(locked->next_destination_ordinal, 0u);
  EXPECT_FALSE(locked->tracking_limit);
  EXPECT_FALSE(locked->error.has_value());
  // The flow recorded before the reset outlives it, although the affinities and ordinals are
  // cleared.
  EXPECT_EQ(locked->flows.size(), 1u);
  EXPECT_TRUE(locked->groups.at("fra").ready());
  EXPECT_TRUE(locked->groups.contains("par"));
  EXPECT_FALSE(locked->groups.contains("ams"));
  EXPECT_FALSE(locked->groups.contains("lon"));
}

TEST(Commands, FailGroupRequestRemovesPreparedGroupsAndBlocksUsedOnes) {
  RouteSetFixture f;
  {
    auto locked = f.route_set->lock();
    // The preparation is in place before its group fails, because the failure text is looked up
    // there once the group is gone.
    locked->preparation = RoutePreparation{{"fra"}, f.now(), std::nullopt, {}};
    // The requests get IDs 1 and 2 in this order, and the calls below address the groups by those
    // IDs.
    request_exit_group(locked.state, "fra", std::nullopt, f.now(), GroupTrigger::prepare, *f.clock);
    request_exit_group(locked.state, "ams", std::nullopt, f.now(), GroupTrigger::destination,
                       *f.clock);
  }
  auto version = f.route_set->state_version();
  fail_group_request(*f.route_set, 99, "ignored");
  // An ID that belongs to no group is ignored without raising the state version.
  EXPECT_EQ(f.route_set->state_version(), version);

  fail_group_request(*f.route_set, 1, "refused by relay");
  fail_group_request(*f.route_set, 2, std::string(200, 'e'));
  auto locked = f.route_set->lock();
  // A group requested for preparation is erased on failure, while one requested for a destination
  // stays as failed and is blocked for 60 seconds.
  EXPECT_FALSE(locked->groups.contains("fra"));
  EXPECT_EQ(locked->preparation->failures.at("fra"), "refused by relay");
  const auto& ams = locked->groups.at("ams");
  ASSERT_TRUE(ams.failed());
  EXPECT_EQ(std::get<GroupFailed>(ams.state).blocked_until, f.now() + 60s);
  // The block has to reach the routing as well as the group's own state, with the same end time.
  EXPECT_EQ(f.routing->blocked.at("ams"), f.now() + 60s);
  // The 200-character error is cut to 120.
  EXPECT_EQ(ams.group_error, std::string(120, 'e'));
}

TEST(Commands, RerouteKeepsLiveAffinitiesAndDropsGroups) {
  RouteSetFixture f;
  f.ready_group("fra");
  f.ready_group("ams");
  f.bind(nth_ipv4(1), "fra");
  f.bind(nth_ipv4(2), "ams");
  f.bind(nth_ipv4(3), "ams");
  record_destination_observation(*f.route_set, 1, "fra", nth_ipv4(1), 1);
  {
    auto locked = f.route_set->lock();
    locked->tracked_destinations.erase(nth_ipv4(1));  // live through its flow only
    // Address 2 counts as live through this entry and address 1 through its flow. Address 3 has
    // neither, so it is the one affinity the reroute forgets and counts.
    locked->tracked_destinations[nth_ipv4(2)] = f.now();
    locked->exit_for_region = {{"fra", "relay-fra"}, {"ams", "relay-ams"}};
    locked->destination_choices[nth_ipv4(9)] = choice("fra");
  }
  f.routing->blocked["ams"] = f.now();
  EXPECT_EQ(reroute_route_set(*f.route_set), 1u);
  auto locked = f.route_set->lock();
  EXPECT_TRUE(locked->groups.empty());
  EXPECT_EQ(locked->affinity.exact_keys.size(), 2u);
  EXPECT_TRUE(locked->destination_choices.empty());
  EXPECT_TRUE(f.routing->blocked.empty());
  // The exits known for each region survive, even though the groups, choices and blocks are
  // dropped.
  EXPECT_EQ(locked->exit_for_region.size(), 2u);
}

TEST(Commands, RerouteUnderTrackingLimitOnlyDropsChoices) {
  RouteSetFixture f;
  f.ready_group("fra");
  f.bind(nth_ipv4(1), "fra");
  {
    auto locked = f.route_set->lock();
    locked->tracking_limit = true;
    locked->destination_choices[nth_ipv4(9)] = choice("fra");
  }
  auto version = f.route_set->state_version();
  EXPECT_EQ(reroute_route_set(*f.route_set), 0u);
  // Dropping the cached choices alone does not raise the version; groups and affinities stay as
  // they were.
  EXPECT_EQ(f.route_set->state_version(), version);
  auto locked = f.route_set->lock();
  EXPECT_TRUE(locked->destination_choices.empty());
  EXPECT_EQ(locked->groups.size(), 1u);
  EXPECT_EQ(locked->affinity.exact_keys.size(), 1u);
}

TEST(Commands, ApplyRoutingPreferencesCountsAffinitiesNowAgainstThem) {
  RouteSetFixture f;
  f.ready_group("fra");
  f.bind(nth_ipv4(1), "fra");
  // This affinity has no group behind it, and its region stays allowed, so it must not be counted.
  f.bind(nth_ipv4(2), "ams");
  f.routing->blocked["fra"] = f.now();
  f.route_set->lock()->prepare_targets["t"] = {};
  // The callback edits the routing settings in place. The cast holds because the fixture always
  // installs a FakeRouting.
  auto against = apply_routing_preferences(
      *f.route_set, [](RouteRouting& routing) { static_cast<testing::FakeRouting&>(routing).excluded = {"fra"}; },
      RelayPreferences{{"relay-x"}, std::nullopt});
  EXPECT_EQ(against, 1u);
  EXPECT_EQ(f.ingress->shutdowns, 1);
  EXPECT_TRUE(f.routing->blocked.empty());
  auto locked = f.route_set->lock();
  EXPECT_TRUE(locked->prepare_targets.empty());
  EXPECT_EQ(locked->relay_preferences.excluded_relay_ids, std::vector<std::string>{"relay-x"});
  // Affinities against the new preferences are only counted: both are still bound afterwards.
  EXPECT_EQ(locked->affinity.exact_keys.size(), 2u);
}

TEST(Commands, BroadcastSkipsFullQueues) {
  RouteSetFixture f;
  auto a = f.ready_group("ams");
  auto b = f.ready_group("fra");
  f.add_group("lon", GroupLost{}, GroupTrigger::destination);
  b->queue_full = true;
  // The path runs through relay A, which the preferences below exclude, so this session is sent
  // `true`.
  a->status.paths = {{"primary", 5.0, {"A", "E"}}};
  set_relay_preferences(*f.route_set, RelayPreferences{{"A"}, std::nullopt});
  // Three groups give a count of 1: fra refuses because its queue is full, and lon is lost and has
  // no session.
  EXPECT_EQ(broadcast_preferences_changed(*f.route_set), 1u);
  EXPECT_EQ(a->sent_flags, std::vector<bool>{true});
}

TEST(Commands, GroupLookupsFindReadyMatchingGroups) {
  RouteSetFixture f;
  {
    auto locked = f.route_set->lock();
    request_exit_group(locked.state, "ams", std::nullopt, f.now(), GroupTrigger::start, *f.clock);
    locked->groups.at("ams").start_group = true;
  }
  // The start group is only requested at this point, so there is no session to offer until
  // set_group_ready runs.
  EXPECT_FALSE(primary_group_offer(*f.route_set).has_value());
  auto start = std::make_shared<testing::FakeSession>("s-ams");
  set_group_ready(f.route_set->lock().state, "ams", start, "group-ams", "ams-1", f.now());
  EXPECT_EQ(primary_group_offer(*f.route_set), ExitSessionHandle(start));
  auto fra = f.ready_group("fra");
  EXPECT_EQ(find_group_offer(*f.route_set, std::string("group-fra")), ExitSessionHandle(fra));
  EXPECT_FALSE(find_group_offer(*f.route_set, std::string("group-x")).has_value());

  fra->status.generation = 4;
  // Group, session text and generation must all match, and the session must not have ended. The
  // checks below break the generation, the session text and the ended flag in turn.
  EXPECT_TRUE(group_session_is_current(*f.route_set, "group-fra", "session-fra", 4));
  EXPECT_FALSE(group_session_is_current(*f.route_set, "group-fra", "session-fra", 3));
  EXPECT_FALSE(group_session_is_current(*f.route_set, "group-fra", "other", 4));
  fra->status.ended = true;
  EXPECT_FALSE(group_session_is_current(*f.route_set, "group-fra", "session-fra", 4));
}

TEST(Commands, RequestPendingOnlyWhileNotConnecting) {
  RouteSetFixture f;
  f.add_group("fra", GroupRequested{f.now(), 3, false}, GroupTrigger::destination);
  EXPECT_TRUE(is_request_pending(*f.route_set, 3));
  EXPECT_FALSE(is_request_pending(*f.route_set, 4));
  // Once the group is connecting, its request no longer counts as pending.
  set_group_connecting(f.route_set->lock().state, "fra", true);
  EXPECT_FALSE(is_request_pending(*f.route_set, 3));
}

TEST(Commands, SelectingTheProcessRestartsWarmGroupsIdleTime) {
  RouteSetFixture f;
  f.add_group("fra", GroupRequested{f.now(), 1, false}, GroupTrigger::prepare);
  // Moving the clock separates the time of the request from the time of selection; without it the
  // last_used check would pass even if nothing were updated.
  f.clock->advance(100s);
  set_selected_process(*f.route_set, 5, 2);
  auto locked = f.route_set->lock();
  EXPECT_EQ(locked->groups.at("fra").last_used, f.now());
  EXPECT_EQ(locked->selected_process, (SelectedProcess{5, 2}));
}

}  // namespace
}  // namespace quorvan::v1_data_plane
