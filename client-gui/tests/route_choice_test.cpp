#include "client_gui/route_choice.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "client_gui/relay_regions.hpp"
#include "client_gui/route_status.hpp"
#include "testing/machine/scoped_environment.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::client_gui {
namespace {

using namespace std::chrono_literals;

RouteNetworkMap sydney_map() {
  RouteNetworkMap map;
  map.network.enabled_routes = {"syd", "mel-syd", "adl-syd", "bne-syd"};
  map.route_latency_ms = {{"syd", 30}, {"mel-syd", 30}, {"adl-syd", 25}};
  return map;
}

TEST(RouteChoice, TheAutomaticRouteIsTheFastestCompleteOneAndATieKeepsTheEarlier) {
  auto map = sydney_map();
  map.route_latency_ms.erase("adl-syd");
  auto tie = automatic_route(map, "syd");
  ASSERT_TRUE(tie);
  EXPECT_EQ(tie->route_id, "syd");
  map.route_latency_ms["adl-syd"] = 25;
  EXPECT_EQ(automatic_route(map, "syd")->route_id, "adl-syd");
  EXPECT_EQ(hop_names(automatic_route(map, "syd")->measurement.hops), "Your PC > Adelaide > Sydney");
  EXPECT_FALSE(automatic_route(map, "lax"));
  EXPECT_FALSE(automatic_route(RouteNetworkMap{}, "syd"));
}

TEST(RouteChoice, AMeasurementTellsListedMeasuringAndCompleteApart) {
  auto map = sydney_map();
  auto complete = route_measurement(map, "mel-syd");
  EXPECT_TRUE(complete.listed && complete.complete);
  EXPECT_EQ(complete.latency_ms, 30u);
  auto measuring = route_measurement(map, "bne-syd");
  EXPECT_TRUE(measuring.listed);
  EXPECT_FALSE(measuring.complete);
  auto absent = route_measurement(map, "lax-syd");
  EXPECT_FALSE(absent.listed || absent.complete);
  EXPECT_EQ(hop_names(absent.hops), "Your PC > Los Angeles > Sydney");
}

TEST(RouteChoice, PerHopFiguresThatAgreeWithTheRouteGiveRelayHops) {
  auto map = sydney_map();
  api_types::RouteEstimateResponse estimate;
  estimate.estimated_rtt_ms = 30;
  estimate.physical_path = {"mel01", "syd02", "sgp02"};
  estimate.customer_to_ingress_latency_ms = 9;
  map.route_estimates["mel-syd"] = estimate;
  map.network.links = {{"mel01", "syd02", 12}, {"syd02", "sgp02", std::nullopt}};
  auto hops = route_measurement(map, "mel-syd").hops;
  ASSERT_EQ(hops.size(), 4u);
  EXPECT_EQ(hops[1], (RouteHop{"Melbourne", 9, true}));
  EXPECT_EQ(hops[2], (RouteHop{"Sydney", 12, true}));
  EXPECT_EQ(hops[3], (RouteHop{"Singapore (sgp02)", 0, false}));
  // Figures that disagree with the route's latency are not used.
  map.route_estimates["mel-syd"].estimated_rtt_ms = 31;
  EXPECT_EQ(hop_names(route_measurement(map, "mel-syd").hops), "Your PC > Melbourne > Sydney");
}

TEST(RouteChoice, TheLiveRouteIsTheReportedOneThenTheChosenThenTheAutomatic) {
  auto map = sydney_map();
  StatusSummary status;
  status.route_id = "mel-syd";
  EXPECT_EQ(hop_names(live_route_hops(status, "sgp", std::nullopt, map)),
            "Your PC > Melbourne > Sydney");
  status.route_id = "nowhere";
  EXPECT_EQ(hop_names(live_route_hops(status, "syd", std::string("syd"), map)), "Your PC > Sydney");
  EXPECT_EQ(hop_names(live_route_hops(status, "syd", std::nullopt, map)),
            "Your PC > Adelaide > Sydney");
  EXPECT_TRUE(live_route_hops(status, "lax", std::nullopt, map).empty());
  status.route_id = "adl-perth-sgp";
  status.backup_path = true;
  auto backup = live_route_hops(status, "syd", std::nullopt, map);
  EXPECT_EQ(hop_names(backup), "Adelaide > Sydney > Singapore");
  EXPECT_FALSE(backup[0].latency_known);
}

TEST(RouteChoice, TrafficRatesAreShownInMbpsFromOneMillionBitsUp) {
  const std::pair<double, const char*> cases[] = {
      {1'250'000, "1.25 Mbps"}, {1'000'000, "1.00 Mbps"}, {999'999, "1000.0 Kbps"},
      {512'000, "512.0 Kbps"},  {0, "0.0 Kbps"}};
  for (const auto& [rate, text] : cases) EXPECT_EQ(format_traffic_rate(rate), text) << rate;
}

TEST(RouteChoice, TheRatesFollowTheCountersAndRestartWithThem) {
  TrafficRateMeter meter;
  StatusSummary sample;
  sample.state = ConnectionState::connected;
  const auto t0 = std::chrono::steady_clock::time_point{} + 10s;
  sample.bytes_sent = 5'000;
  update_traffic_rates(meter, sample, t0);
  sample.bytes_sent = 6'000;
  update_traffic_rates(meter, sample, t0 + 500ms);
  EXPECT_DOUBLE_EQ(meter.sent_rate, 16'000);
  EXPECT_DOUBLE_EQ(meter.received_rate, 0);
  sample.bytes_sent = 10;  // the counters restarted
  update_traffic_rates(meter, sample, t0 + 1s);
  EXPECT_DOUBLE_EQ(meter.sent_rate, 0);
  sample.bytes_sent = 1'010;
  update_traffic_rates(meter, sample, t0 + 2s);
  EXPECT_DOUBLE_EQ(meter.sent_rate, 8'000);
  sample.state = ConnectionState::disconnected;
  update_traffic_rates(meter, sample, t0 + 3s);
  EXPECT_FALSE(meter.last_sample);
  EXPECT_DOUBLE_EQ(meter.sent_rate, 0);
}

TEST(RouteChoice, RegionNamesAndRouteListsAreExact) {
  EXPECT_EQ(region_city_name("SYD"), "Unknown");
  EXPECT_EQ(region_city_name("sgp02"), "Singapore (sgp02)");
  EXPECT_EQ(region_city_name("sgp01"), "Unknown");
  EXPECT_EQ(relay_city_name("sgp01"), "Singapore");
  EXPECT_EQ(route_ids_for_exit_region("perth").size(), 9u);
  EXPECT_EQ(route_ids_for_exit_region("perth").front(), "perth");
  EXPECT_EQ(route_ids_for_exit_region("sgp").size(), 12u);
}

TEST(RouteChoice, StabilityAndUdpSummaryTexts) {
  api_types::V1MultipathStatus status;
  status.failover_count = 3;
  EXPECT_EQ(stability_text(status), "Exit relay not chosen yet; recovered 3 times on the same exit");
  api_types::V1PathStatus path;
  path.role = "primary";
  path.exit_relay_id = "syd02";
  status.paths = {path};
  status.failover_count = 1;
  EXPECT_EQ(stability_text(status), "Pinned to the syd02 exit relay; recovered once on the same exit");
  status.failover_count = 0;
  EXPECT_EQ(stability_text(status), "Pinned to the syd02 exit relay; no recoveries needed");

  UdpForwardingSummary summary;
  EXPECT_TRUE(record_udp_event(summary, "native_udp_read", false));
  EXPECT_TRUE(record_udp_event(summary, "native_udp_injection_ack", true));
  EXPECT_TRUE(record_udp_event(summary, "native_udp_injection_ack", false));
  EXPECT_TRUE(record_udp_event(summary, "native_udp_injection_ack", false));
  EXPECT_FALSE(record_udp_event(summary, "relay_enqueue_result", false));
  EXPECT_FALSE(record_udp_event(summary, "something_else", true));
  EXPECT_EQ(udp_summary_text(summary),
            "Captured 1, relay associations 0, replies via relay 0, accepted by Windows 2, failed "
            "injection acknowledgments 1");
  EXPECT_TRUE(record_udp_event(summary, "udp_breaker_open", false));
  EXPECT_TRUE(udp_summary_text(summary).ends_with(". Last forwarding issue: UDP fallback triggered"));
  EXPECT_TRUE(record_udp_event(summary, "relay_enqueue_result", true));
  EXPECT_EQ(summary.last_issue, "Relay send queue refused packet");
}

TEST(RouteChoice, ChoicesAreSavedOrFailWithoutTheFolder) {
  test::TemporaryMachine machine;
  {
    testing::ScopedEnvironment env;
    env.set("LOCALAPPDATA", (machine.root() / "local").string());
    ASSERT_TRUE(save_route_choice("mel", std::nullopt));
    ASSERT_TRUE(save_selected_game("tolvar"));
    auto read = [&](const char* name) {
      std::ifstream in(machine.root() / "local" / "Quorvan" / name);
      std::stringstream s;
      s << in.rdbuf();
      return s.str();
    };
    EXPECT_EQ(read("route.txt"), "mel,auto");
    EXPECT_EQ(read("selected-game.txt"), "tolvar");
    ASSERT_TRUE(save_route_choice("syd", std::string("mel-syd")));
    EXPECT_EQ(read("route.txt"), "syd,mel-syd");
  }
  // Neither LOCALAPPDATA nor a profile folder to stand in for it.
  testing::ScopedEnvironment env;
  env.unset("LOCALAPPDATA").unset("QUORVAN_MACHINE_ROOT");
  EXPECT_EQ(save_route_choice("mel", std::nullopt).error().message, "LOCALAPPDATA is missing");
}

api_types::V1ServiceStatus active_status(bool lease) {
  api_types::V1ServiceStatus status;
  status.state = "active";
  status.game_slug = "tolvar";
  if (lease) status.route_lease = api_types::V1StartLease{4, 5};
  return status;
}

TEST(RouteStatus, RepliesAreTakenByTheirNumberAndTheLiveRouteAgesOut) {
  RouteStatusSlot slot;
  slot.status_request = 3;
  const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
  apply_status_reply(slot, 2, active_status(true), t0);
  EXPECT_FALSE(slot.status);
  EXPECT_EQ(slot.status_received_at, std::chrono::steady_clock::time_point{});
  // A watch section that answers another request is stale.
  auto stale = active_status(true);
  stale.watch = api_types::V1WatchStatus{};
  stale.watch->policy_revision = 2;
  apply_status_reply(slot, 3, stale, t0);
  EXPECT_FALSE(slot.status);

  apply_status_reply(slot, 3, active_status(false), t0);
  ASSERT_TRUE(slot.status);
  EXPECT_FALSE(slot.live_game);
  apply_status_reply(slot, 3, active_status(true), t0);
  ASSERT_TRUE(slot.live_game);
  EXPECT_EQ(slot.live_game->slug, "tolvar");
  EXPECT_TRUE(live_route_of_status(slot, t0 + 2s));
  EXPECT_FALSE(live_route_of_status(slot, t0 + 2500ms));
  EXPECT_TRUE(slot.status);

  apply_status_reply(slot, 3, std::string("pipe closed"), t0 + 3s);
  EXPECT_FALSE(slot.status);
  apply_status_reply(slot, 3, active_status(true), t0 + 4s);
  EXPECT_TRUE(slot.status);
}

TEST(RouteStatus, DirectPlayBookkeepingReportsOnlyRealChanges) {
  RouteStatusSlot slot;
  client_core::AutoRoutingSettings settings;
  EXPECT_FALSE(clear_direct_instances(slot, settings));
  slot.direct_play.direct_instances = {{"tolvar", 10, 20}};
  EXPECT_TRUE(save_direct_instances(slot.direct_play, settings));
  EXPECT_FALSE(save_direct_instances(slot.direct_play, settings));
  settings.paused = true;
  EXPECT_TRUE(clear_direct_instances(slot, settings));
  EXPECT_TRUE(settings.direct_instances.empty());
  EXPECT_FALSE(settings.paused);

  // Yes with no status stored: the prompt goes, nothing is remembered.
  const client_core::Instance game{"tolvar", 10, 20};
  slot.location_prompts = {game, game, {"other", 1, 2}};
  EXPECT_FALSE(answer_location_prompt(slot, game, true, settings, 1000));
  EXPECT_EQ(slot.location_prompts.size(), 1u);
}

}  // namespace
}  // namespace quorvan::client_gui
