/*
 * Checks how a route set sizes its group budgets, takes its start offer and moves exit groups
 * through their states. A request places a group in GroupRequested, from where it becomes ready,
 * fails and blocks its region, or is dropped if it was only warm. Each test builds its own
 * RouteSetFixture, whose clock moves only when advanced, so limits can be checked to the
 * millisecond. Functions that take the route set itself are called with no guard held, while those
 * that take locked.state run under the guard from lock().
 */
#include <gtest/gtest.h>

#include "route_set_fixture.hpp"

namespace quorvan::v1_data_plane {
namespace {

using namespace std::chrono_literals;
using testing::RouteSetFixture;

api_types::V1RouteClaims claims_for(std::string logical_route, std::vector<std::string> path = {}) {
  api_types::V1RouteClaims claims;
  claims.logical_route = std::move(logical_route);
  claims.path = std::move(path);
  return claims;
}

// The maximum is held within 1 to 15 and the prewarm count may not exceed the resulting maximum.
// So 0 and 5 become 1 and 1, 40 and 6 become 15 and 6, and 2 and 6 become 2 and 2.
TEST(RouteSetCreation, ForcesGroupBudgets) {
  struct Case {
    std::uint64_t max_groups, prewarm, want_max, want_prewarm;
  };
  for (auto c : {Case{0, 5, 1, 1}, Case{40, 6, 15, 6}, Case{2, 6, 2, 2}}) {
    RouteSetSettings settings;
    settings.max_exit_groups = c.max_groups;
    settings.prewarm_groups = c.prewarm;
    RouteSetFixture f(settings);
    EXPECT_EQ(f.route_set->settings.max_exit_groups, c.want_max) << c.max_groups;
    EXPECT_EQ(f.route_set->settings.prewarm_groups, c.want_prewarm) << c.max_groups;
  }
}

TEST(RouteSetCreation, AgeFollowsTheMonotonicClock) {
  RouteSetFixture f;
  EXPECT_EQ(route_set_age_ms(*f.route_set), 0u);
  f.clock->advance(1500ms);
  EXPECT_EQ(route_set_age_ms(*f.route_set), 1500u);
}

TEST(RouteSetWatch, SubscribersSeeEveryBumpAndWakersRunUntilRemoved) {
  RouteSetFixture f;
  auto watch = f.route_set->subscribe();
  // A new watch counts the current version as seen, so it reports a change only after the next
  // bump.
  EXPECT_FALSE(watch.changed());
  int woken = 0;
  auto id = f.route_set->add_waker([&woken] { ++woken; });
  f.route_set->notify_watchers();
  EXPECT_TRUE(watch.changed());
  watch.mark_seen();
  EXPECT_FALSE(watch.changed());
  // mark_seen stores the version reached by the one bump so far, which makes it 1 on a new route
  // set.
  EXPECT_EQ(watch.seen_version(), 1u);
  f.route_set->remove_waker(id);
  f.route_set->notify_watchers();
  // The removed waker misses the second bump, while the watch still sees it, so the two ways of
  // listening are independent.
  EXPECT_EQ(woken, 1);
  EXPECT_TRUE(watch.changed());
}

TEST(RouteSetStart, SecondStartIsRefusedAndFailedOfferFreesTheKey) {
  RouteSetFixture f;
  // Neither an empty route nor "-x" gives a region, since the text before the dash is empty. Both
  // refusals come before a group or serial is taken, so the valid start that follows still
  // succeeds.
  ASSERT_FALSE(begin_route_set_start(*f.route_set, claims_for("")).ok());
  EXPECT_EQ(begin_route_set_start(*f.route_set, claims_for("-x")).error().message,
            "start offer has no exit");

  auto first = begin_route_set_start(*f.route_set, claims_for("fra-1-a"));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, "fra");
  // Finishing with an error hands the same error back and erases the group that begin had entered,
  // so a later start can use the key "fra" again.
  auto failed = finish_route_set_start(*f.route_set, *first, base::fail("connect timed out"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "connect timed out");
  EXPECT_TRUE(f.route_set->lock()->groups.empty());

  auto again = begin_route_set_start(*f.route_set, claims_for("fra-1"));
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(finish_route_set_start(*f.route_set, *again, {}).ok());
  // The refusal holds for the whole route set, not for one key: "ams" is turned down although only
  // "fra" was started.
  auto twice = begin_route_set_start(*f.route_set, claims_for("ams"));
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().message, "route set already started");
  auto locked = f.route_set->lock();
  ASSERT_EQ(locked->groups.size(), 1u);
  const auto& group = locked->groups.at("fra");
  EXPECT_TRUE(group.start_group);
  EXPECT_EQ(group.serial, 1u);  // the failed start consumed serial 0
  EXPECT_TRUE(std::get<GroupRequested>(group.state).connecting);
}

TEST(RouteSetStart, KeysByExitRelayWhenAliasesExist) {
  RouteSetFixture f;
  f.routing->aliases = {{"relay-b", "fra"}};
  // The key is the last hop of the path, not the region "ams" of the logical route and not the
  // alias target "fra".
  auto key = begin_route_set_start(*f.route_set, claims_for("ams-1", {"relay-a", "relay-b"}));
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(*key, "relay-b");
}

TEST(RegionKey, IsTheTextBeforeTheFirstDash) {
  EXPECT_EQ(region_key_of("fra-1-b"), "fra");
  EXPECT_EQ(region_key_of("fra"), "fra");
  // A leading dash leaves an empty key, which is the case that begin_route_set_start turns down.
  EXPECT_EQ(region_key_of("-fra"), "");
}

TEST(FailureText, IsShortenedByScalarValues) {
  EXPECT_EQ(shorten_failure_text(std::string(300, 'x')), std::string(120, 'x'));
  std::string accented;
  // Each appended character takes two bytes in UTF-8. Cutting 130 of them to 120 characters leaves
  // 240 bytes, whereas a cut at 120 bytes would leave only 60 characters.
  for (int i = 0; i < 130; ++i) accented += "\xC3\xA9";
  EXPECT_EQ(shorten_failure_text(accented).size(), 240u);
  EXPECT_EQ(shorten_failure_text("short"), "short");
}

TEST(GroupRequests, HoldDelaysTheRequestAndItsPreparedConnection) {
  RouteSetFixture f;
  auto locked = f.route_set->lock();
  locked->candidate_exits["fra"] = "target-fra";
  locked->prepare_targets["target-fra"] = PreparedConnectionTarget{"target-fra", {}, "fra.test"};
  // While the hold runs, a request is still entered, but its not_before moves to the end of the
  // hold and no connection is prepared for it.
  locked->group_request_hold_until = f.now() + 10s;
  request_exit_group(locked.state, "fra", std::nullopt, f.now(), GroupTrigger::destination,
                     *f.clock);
  EXPECT_EQ(std::get<GroupRequested>(locked->groups.at("fra").state).not_before, f.now() + 10s);
  EXPECT_TRUE(f.ingress->prepared.empty());

  locked->group_request_hold_until.reset();
  request_exit_group(locked.state, "fra", std::nullopt, f.now(), GroupTrigger::destination,
                     *f.clock);
  // The first request took sequence 1. The repeated one finds "fra" already requested and takes no
  // number, so the next free one stays 2.
  EXPECT_EQ(locked->next_request_seq, 2u);
  EXPECT_EQ(std::get<GroupRequested>(locked->groups.at("fra").state).seq, 1u);
  EXPECT_TRUE(f.ingress->prepared.empty());  // an existing request is left as it is

  request_exit_group(locked.state, "ams", std::nullopt, f.now(), GroupTrigger::destination,
                     *f.clock);
  // Its first request had no candidate exit, so nothing was prepared. The group is erased because
  // an existing request is not touched again, and only a new one looks up the candidate and
  // prepares its target.
  locked->candidate_exits["ams"] = "target-fra";
  locked->groups.erase("ams");
  request_exit_group(locked.state, "ams", std::nullopt, f.now(), GroupTrigger::prewarm, *f.clock);
  EXPECT_EQ(f.ingress->prepared, std::vector<std::string>{"target-fra"});
  EXPECT_TRUE(locked->groups.at("ams").awaiting_first_destination);
}

TEST(GroupRequests, RenewingALostGroupKeepsItsSerialAndTakesTheNewExit) {
  RouteSetFixture f;
  f.ready_group("fra");
  auto locked = f.route_set->lock();
  auto& group = locked->groups.at("fra");
  // Renewal works on the same map entry, which is why the reference taken above can still be read
  // afterwards. Serial and session group survive, while the old logical route and ready time are
  // cleared.
  group.state = GroupLost{};
  auto serial = group.serial;
  request_exit_group(locked.state, "fra", "exit-9", f.now(), GroupTrigger::replacement, *f.clock);
  EXPECT_TRUE(group.requested());
  EXPECT_EQ(group.serial, serial);
  EXPECT_EQ(group.exit_relay_id, "exit-9");
  EXPECT_FALSE(group.logical_route.has_value());
  EXPECT_EQ(group.session_group, "group-fra");
  EXPECT_FALSE(group.ready_at.has_value());
}

TEST(GroupRequests, ExpireAfterTheirTriggersLimit) {
  struct Case {
    GroupTrigger trigger;
    bool connecting;
    std::chrono::seconds limit;
  };
  // A request that is connecting gets 8 s on top of its trigger's limit: 3 s becomes 11 s for a
  // destination and 8 s becomes 16 s for a prepare.
  for (auto c : {Case{GroupTrigger::destination, false, 3s}, Case{GroupTrigger::destination, true, 11s},
                 Case{GroupTrigger::prepare, false, 8s}, Case{GroupTrigger::prepare, true, 16s}}) {
    RouteSetFixture f;
    auto locked = f.route_set->lock();
    request_exit_group(locked.state, "fra", std::nullopt, f.now(), c.trigger, *f.clock);
    // With the flag off, expiry keeps the group as failed and blocks the region. The next test
    // shows a warm group being removed instead.
    locked->groups.at("fra").awaiting_first_destination = false;
    set_group_connecting(locked.state, "fra", c.connecting);
    auto start = f.now();
    // The limit is inclusive: one millisecond earlier nothing expires and the call returns false.
    EXPECT_FALSE(expire_group_requests(locked.state, start + c.limit - 1ms, f.route_set->settings));
    EXPECT_TRUE(expire_group_requests(locked.state, start + c.limit, f.route_set->settings));
    const auto& group = locked->groups.at("fra");
    ASSERT_TRUE(group.failed());
    EXPECT_EQ(group.group_error, "no route offer in time");
    // The block runs 60 s from the expiry, not from the request, so a destination request that is
    // not connecting blocks until start + 63 s.
    EXPECT_EQ(f.routing->blocked.at("fra"), start + c.limit + 60s);
  }
}

TEST(GroupRequests, ExpiredWarmGroupIsRemovedAndRecordedAsPreparationFailure) {
  RouteSetFixture f;
  auto locked = f.route_set->lock();
  locked->preparation = RoutePreparation{{"fra"}, f.now(), std::nullopt, {}};
  request_exit_group(locked.state, "fra", std::nullopt, f.now(), GroupTrigger::prewarm, *f.clock);
  ASSERT_TRUE(expire_group_requests(locked.state, f.now() + 3s, f.route_set->settings));
  EXPECT_FALSE(locked->groups.contains("fra"));
  EXPECT_TRUE(f.routing->blocked.empty());
  EXPECT_EQ(locked->preparation->failures.at("fra"), "no route offer in time");
  // "fra" was the only planned region, so its failure leaves nothing pending and the preparation
  // settles at the time passed in.
  EXPECT_EQ(locked->preparation->settled_at, f.now() + 3s);
}

TEST(Preparation, SnapshotListsPlannedGroupsByState) {
  RouteSetFixture f;
  auto ready = f.ready_group("ams", true);
  f.add_group("fra", GroupFailed{f.now() + 60s}, GroupTrigger::prepare);
  f.add_group("lon", GroupLost{}, GroupTrigger::prepare);
  f.add_group("par", GroupRequested{f.now(), 9, false}, GroupTrigger::prepare);
  f.clock->advance(250ms);
  auto locked = f.route_set->lock();
  // "waw" has no group, so it appears in none of the lists. "ams" is ready but not planned, so it
  // shows up only as the start region.
  locked->preparation = RoutePreparation{{"fra", "lon", "par", "waw"}, f.now(), std::nullopt, {}};
  locked->preparation->failures["fra"] = "connect timed out";
  auto snapshot = snapshot_route_preparation(locked.state, f.route_set->created_at);
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(snapshot->start_region, "ams");
  EXPECT_TRUE(snapshot->start_ready);
  EXPECT_TRUE(snapshot->ready.empty());
  EXPECT_EQ(snapshot->pending, std::vector<std::string>{"par"});
  // A recorded failure supplies the text for "fra". The lost "lon" has none and gets the general
  // wording.
  EXPECT_EQ(snapshot->failed,
            (std::vector<std::string>{"fra: connect timed out", "lon: transport unavailable"}));
  EXPECT_EQ(snapshot->started_ms, 250u);
  EXPECT_FALSE(snapshot->settled_ms.has_value());

  // Start readiness follows the live session's state, not the stored group state, which is still
  // ready here.
  ready->status.state = "stopped";
  EXPECT_FALSE(snapshot_route_preparation(locked.state, f.route_set->created_at)->start_ready);
  // With only "waw" planned and no group for it, nothing is pending, so the next progress note
  // settles the preparation.
  locked->preparation->planned = {"waw"};
  note_preparation_progress(locked.state, f.now());
  EXPECT_EQ(snapshot_route_preparation(locked.state, f.route_set->created_at)->settled_ms, 250u);
}

TEST(GroupRequestStatus, DescribesDueRequests) {
  RouteSetFixture f;
  f.routing->aliases = {{"relay-b", "fra"}};
  auto locked = f.route_set->lock();
  ExitGroup group;
  group.state = GroupRequested{f.now(), 4, true};
  auto status = group_request_status(*f.routing, "relay-b", group, f.now());
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->seq, 4u);
  EXPECT_EQ(status->kind, "new");
  EXPECT_TRUE(status->connecting);
  EXPECT_EQ(status->exit_region_id, "fra");
  // Until the group has an exit relay of its own, the key fills both exit fields, and the alias
  // supplies the region.
  EXPECT_EQ(status->exit_id, "relay-b");
  EXPECT_EQ(status->exit_relay_id, "relay-b");

  group.exit_relay_id = "relay-c";
  EXPECT_EQ(group_request_status(*f.routing, "relay-b", group, f.now())->kind, "replace");
  // A request asked about before its not_before is not yet due and yields no status.
  EXPECT_FALSE(group_request_status(*f.routing, "relay-b", group, f.now() - 1s).has_value());
  group.state = GroupRequested{f.now(), 0, false};
  group.start_group = true;
  EXPECT_FALSE(group_request_status(*f.routing, "relay-b", group, f.now()).has_value());
  group.state = GroupLost{};
  EXPECT_FALSE(group_request_status(*f.routing, "relay-b", group, f.now()).has_value());
}

}  // namespace
}  // namespace quorvan::v1_data_plane
