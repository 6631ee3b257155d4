#include "v1_data_plane/routing/routing_settings.hpp"

#include <gtest/gtest.h>

#include "route_set_fixture.hpp"
#include "v1_data_plane/route_sets/route_set.hpp"

namespace quorvan::v1_data_plane {
namespace {

using namespace std::chrono_literals;
using testing::FakeSession;
using testing::ManualClock;

api_types::IpAddress ip(const char* text) {
  return *api_types::parse_ip_address(text);
}

const api_types::IpAddress kDest = ip("203.0.113.7");

routing::RoutingInputs two_exits() {
  return routing::RoutingInputs{"", {{"a", "", 10}, {"b", "", 10}}, {}};
}

TEST(RoutingSettings, AnswersTheRouteSetFromItsIndex) {
  auto clock = std::make_shared<ManualClock>();
  RoutingSettings settings(routing::build_routing_index(two_exits(), {}, {}, clock));
  const std::uint64_t unix_now = *clock->unix_;
  EXPECT_TRUE(settings.is_automatic());
  EXPECT_FALSE(settings.routes_by_exit_relay());
  EXPECT_FALSE(settings.default_exit_region());
  EXPECT_TRUE(settings.needs_direct_probe(kDest, unix_now));
  EXPECT_TRUE(settings.may_prewarm_region("a", clock->now()));

  // Two replies timed through b: its leg is bounded, a's is not.
  settings.update_destination_evidence(kDest, "b", 30, 0, unix_now);
  EXPECT_FALSE(settings.needs_direct_probe(kDest, unix_now));
  auto choice = settings.choose_route(kDest, {}, nullptr, clock->now(), 2);
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->region_key, "b");
  EXPECT_EQ(choice->reason, static_cast<std::uint8_t>(RouteReason::best_estimate));
  EXPECT_EQ(route_reason_word(choice->reason), "best_estimate");
  EXPECT_EQ(choice->estimate, (RouteEstimate{10, 40, "passive_reply", "low"}));
  EXPECT_EQ(settings.choice_for_region(kDest, "a"), (RouteEstimate{10, 60, "triangulated", "low"}));

  settings.block_region("b", clock->now() + 10s);
  EXPECT_FALSE(settings.may_prewarm_region("b", clock->now()));
  EXPECT_EQ(settings.choose_route(kDest, {}, nullptr, clock->now(), 2)->region_key, "a");
  settings.unblock_region("b");
  EXPECT_EQ(settings.choose_route(kDest, {}, nullptr, clock->now(), 2)->region_key, "b");

  settings.record_region_path_sample("a", 14.0);
  EXPECT_FLOAT_EQ(settings.index().client_to_exit_offset, 4);
  settings.record_region_path_sample("a", std::nullopt);
  EXPECT_FLOAT_EQ(settings.index().client_to_exit_offset, 0);

  settings.record_direct_measurement(ip("198.51.100.1"), 25, unix_now);
  EXPECT_EQ(settings.snapshot_evidence().prefixes.size(), 2u);
  settings.prune_routing_evidence(unix_now + 86'400);
  EXPECT_TRUE(settings.snapshot_evidence().prefixes.empty());
  EXPECT_EQ(settings.location_status().stored_text, "unavailable: no release-pinned index");
  EXPECT_FALSE(settings.location_status().index_present);
}

TEST(RoutingSettings, PreferencesFixTheExitAndRebuildKeepsWhatWasLearned) {
  auto clock = std::make_shared<ManualClock>();
  RoutingSettings settings(routing::build_routing_index(
      routing::RoutingInputs{"", {{"a", "fra", 10}, {"b", "syd", 10}}, {}}, {}, {}, clock));
  EXPECT_TRUE(settings.routes_by_exit_relay());
  EXPECT_EQ(settings.region_alias("a"), "fra");
  EXPECT_FALSE(settings.region_alias("fra"));
  settings.update_destination_evidence(kDest, "b", 30, 1, *clock->unix_);

  rebuild_routing_settings(settings, {{}, "fra", {}}, settings.index().inputs);
  EXPECT_FALSE(settings.is_automatic());
  EXPECT_FALSE(settings.region_allowed("b"));
  EXPECT_TRUE(settings.region_allowed("a"));
  auto choice = settings.choose_route(kDest, {}, nullptr, clock->now(), 2);
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->region_key, "a");
  EXPECT_EQ(route_reason_word(choice->reason), "pinned");
  EXPECT_EQ(settings.snapshot_evidence().prefixes.size(), 1u);

  rebuild_routing_settings(settings, {{"syd"}, {}, "syd"}, settings.index().inputs);
  EXPECT_FALSE(settings.region_allowed("b"));
  // The preferred region's only exit is excluded, so nothing fixes the exit any more.
  EXPECT_TRUE(settings.is_automatic());
  EXPECT_EQ(route_reason_word(settings.choose_route(kDest, {}, nullptr, clock->now(), 2)->reason),
            "best_estimate");

  auto single = routing_index_for_region("fra");
  EXPECT_TRUE(single->region_allowed("fra"));
  EXPECT_TRUE(single->is_automatic());
  EXPECT_FALSE(single->routes_by_exit_relay());
  EXPECT_TRUE(single->snapshot_evidence().prefixes.empty());
  // Before its session has measured it the only exit is still chosen, without an estimate.
  auto unmeasured = single->choose_route(kDest, {}, nullptr, clock->now(), 2);
  ASSERT_TRUE(unmeasured);
  EXPECT_EQ(unmeasured->region_key, "fra");
  EXPECT_EQ(route_reason_word(unmeasured->reason), "unmeasured");
  single->record_region_path_sample("fra", 31.0);
  auto measured = single->choose_route(kDest, {}, nullptr, clock->now(), 2);
  ASSERT_TRUE(measured);
  EXPECT_EQ(measured->region_key, "fra");
  EXPECT_EQ(measured->estimate.low_ms, 31u);
}

// A route without a routing configuration has its start region as the only exit: the first
// destination goes to its ready start group at once, not only after the group's first path
// sample reached the index.
TEST(RoutingSettings, ASingleRegionRouteSetTakesItsFirstDestinationBeforeAnyPathSample) {
  testing::RouteSetFixture f;
  f.route_set->lock()->routing = routing_index_for_region("eu");
  f.ready_group("eu", true);
  auto selection = select_exit_group_for_destination(*f.route_set, kDest);
  ASSERT_TRUE(std::holds_alternative<ExitAssignment>(selection));
  EXPECT_EQ(std::get<ExitAssignment>(selection).region_key, "eu");
  EXPECT_EQ(snapshot_route_set_status(*f.route_set).refusals.no_exit, 0u);
}

TEST(RoutingSettings, ARouteSetAttachesDestinationsToTheBestReadyGroup) {
  testing::RouteSetFixture f;
  {
    auto locked = f.route_set->lock();
    auto settings = std::make_unique<RoutingSettings>(
        routing::build_routing_index(two_exits(), {}, {}, f.clock));
    settings->update_destination_evidence(kDest, "b", 30, 0, *f.clock->unix_);
    locked->routing = std::move(settings);
  }
  f.ready_group("a");
  f.ready_group("b");
  auto selection = select_exit_group_for_destination(*f.route_set, kDest);
  ASSERT_TRUE(std::holds_alternative<ExitAssignment>(selection));
  EXPECT_EQ(std::get<ExitAssignment>(selection).region_key, "b");
  EXPECT_EQ(snapshot_routing_evidence(*f.route_set).prefixes.size(), 1u);
}

}  // namespace
}  // namespace quorvan::v1_data_plane
