/*
 * Checks the conversion of routing status into display text and rows: region names, destination
 * reasons and estimates, relay labels, hop chains, exit groups, and the complete route view with
 * its pruning and title. Small lookups are tested first, and the later tests rely on them, since
 * group and destination labels are built from relay ids through region_name_callback. Much of the
 * input is malformed, unknown or missing on purpose, to fix the fallback that is shown.
 */
#include "client_core/routing/route_view.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "client_core/routing/destination_texts.hpp"
#include "client_core/routing/region_names.hpp"

namespace quorvan::client_core {
namespace {

namespace at = api_types;

TEST(RegionNames, TableAndCallback) {
  struct Case {
    const char* code;
    const char* name;
  };
  // The lookup is case-sensitive, and an unknown or empty code comes back unchanged: DFW stays DFW
  // although dfw has a name.
  for (const Case& c : {Case{"dfw", "Corwen"}, Case{"DFW", "DFW"}, Case{"tok", "tok"},
                        Case{"", ""}, Case{"sgp", "Singapore"}, Case{"lax", "Los Angeles"}}) {
    EXPECT_EQ(region_display_name(c.code), c.name) << c.code;
    EXPECT_EQ(region_name_callback(c.code), c.name) << c.code;
  }
}

TEST(DestinationTexts, ReasonTable) {
  EXPECT_EQ(destination_reason_text("pinned"), "Your chosen final exit");
  // Letter case matters here too, and an unknown reason reads the same as an empty one.
  EXPECT_EQ(destination_reason_text("Pinned"), "Assigned");
  EXPECT_EQ(destination_reason_text(""), "Assigned");
  EXPECT_EQ(destination_reason_text("best_estimate"), "Network estimate");
  EXPECT_EQ(destination_reason_text("network_bounded_location"),
            "Location within measured network bounds");
}

TEST(DestinationTexts, EstimateSentences) {
  struct Case {
    const char* basis;
    const char* confidence;
    std::optional<std::uint32_t> low, high;
    const char* text;
  };
  // The low bound decides whether there is an estimate at all; without a high bound the text says
  // "at least". A high bound equal to or below the low one is ignored, so 80 to 60 reads "about 80
  // ms". An empty confidence reads like "none", and an unknown basis gives no estimate even with
  // both bounds.
  const Case cases[] = {
      {"measured", "high", 20, 35, "Estimated 20-35 ms from routed traffic timing, high confidence"},
      {"direct_probe", "medium", 40, std::nullopt,
       "Estimated at least 40 ms from a direct probe, medium confidence"},
      {"geographic", "", 80, 80, "Estimated about 80 ms from approximate location, no confidence"},
      {"geographic", "", 80, 60, "Estimated about 80 ms from approximate location, no confidence"},
      {"passive_reply", "low", 5, 9,
       "Estimated 5-9 ms from reply timing (includes server wait), low confidence"},
      {"triangulated", "none", 7, 8, "Estimated 7-8 ms from relay measurements, no confidence"},
      {"measured", "high", std::nullopt, 35, "No estimate yet"},
      {"unknown", "high", 20, 35, "No estimate yet"},
  };
  for (const Case& c : cases) {
    at::V1DestinationStatus d;
    d.basis = c.basis;
    d.confidence = c.confidence;
    d.estimate_low_ms = c.low;
    d.estimate_high_ms = c.high;
    EXPECT_EQ(estimate_basis_text(d), c.text);
  }
}

TEST(RouteView, RelayLocationLabels) {
  struct Case {
    const char* id;
    const char* label;
  };
  // Only the part before the first "-" counts: leading letters name the region and the digits
  // after them the number. Numbers 0 and 1 are not shown, so syd01 is "Sydney" and syd2 is "Sydney
  // 2"; a number too large to hold is dropped as well. The letters must match a known region in
  // full, so sydney1 has no label.
  for (const Case& c : {Case{"syd01-v1-owner-01", "Sydney"}, Case{"syd2-v1", "Sydney 2"},
                        Case{"perth10", "Perth 10"}, Case{"dfw", "Corwen"}, Case{"syd0", "Sydney"},
                        Case{"tok1-x", "Relay location unavailable"},
                        Case{"sydney1", "Relay location unavailable"},
                        Case{"syd99999999999", "Sydney"}, Case{"lax-v1-lab-01", "Los Angeles"},
                        Case{"", "Relay location unavailable"}}) {
    EXPECT_EQ(relay_location_label(c.id, region_name_callback), c.label) << c.id;
  }
  // The exit id is tried first, then the region's name, and an unknown region is shown as its raw
  // code.
  EXPECT_EQ(exit_location_label("", "mel", region_name_callback), "Melbourne");
  EXPECT_EQ(exit_location_label("zz1", "fra", region_name_callback), "Frankfurt");
  EXPECT_EQ(exit_location_label("zz1", "zz", region_name_callback), "zz");

  std::vector<std::string> relays = {"syd01-a", "tok1-x", "sgp02-b", "nowhere"};
  // Filters in place and keeps the order of the relays that have a known location.
  retain_located_relays(relays);
  EXPECT_EQ(relays, (std::vector<std::string>{"syd01-a", "sgp02-b"}));
}

// Builds a multipath with a single path whose exit relay is its last hop, or empty when there are
// no hops.
at::V1MultipathStatus multipath(std::string role, std::vector<std::string> hops,
                                std::optional<double> rtt) {
  at::V1MultipathStatus m;
  at::V1PathStatus path;
  path.role = std::move(role);
  path.physical_path = std::move(hops);
  path.rtt_ms = rtt;
  path.exit_relay_id = path.physical_path.empty() ? "" : path.physical_path.back();
  m.paths.push_back(path);
  return m;
}

TEST(RouteView, HopChainAndRoundTrip) {
  auto m = multipath("primary", {"syd01-a", "sgp02-b"}, 12.5);
  // The chain comes from the path whose role is exactly "primary"; without one the text is empty.
  // A hop that cannot be located still takes its place in the chain, as the unavailable text.
  EXPECT_EQ(primary_path_hop_chain(m, region_name_callback), "Sydney \u203A Singapore 2");
  EXPECT_EQ(primary_path_hop_chain(multipath("Primary", {"syd01-a"}, 1.0), region_name_callback),
            "");
  EXPECT_EQ(primary_path_hop_chain(std::nullopt, region_name_callback), "");
  EXPECT_EQ(primary_path_hop_chain(multipath("primary", {"tok1"}, 1.0), region_name_callback),
            "Relay location unavailable");

  struct Case {
    std::optional<double> rtt;
    bool has;
    std::uint32_t ms;
  };
  // Halves round up, so 12.5 gives 13. Zero is a valid time, while negative, NaN and infinite
  // values count as no measurement. Values beyond 32 bits stop at 4294967295 and do not wrap.
  const Case cases[] = {{12.5, true, 13},
                        {0.4, true, 0},
                        {0.0, true, 0},
                        {-3.0, false, 0},
                        {std::numeric_limits<double>::quiet_NaN(), false, 0},
                        {std::numeric_limits<double>::infinity(), false, 0},
                        {1e12, true, 4294967295U},
                        {std::nullopt, false, 0}};
  for (const Case& c : cases) {
    at::V1ExitGroupStatus group;
    group.exit_region_id = "syd";
    group.exit_id = "syd01";
    group.state = "ready";
    group.multipath = multipath("primary", {"syd01-a"}, c.rtt);
    ExitGroupView view = build_exit_group_view(group, true, region_name_callback);
    EXPECT_EQ(view.has_rtt, c.has);
    // rtt_ms is only compared when has_rtt is set; without it the number carries no meaning.
    if (c.has) {
      EXPECT_EQ(view.rtt_ms, c.ms);
    }
  }
  at::V1ExitGroupStatus none;
  none.multipath = multipath("Primary", {"syd01-a"}, 5.0);
  EXPECT_FALSE(build_exit_group_view(none, true, region_name_callback).has_rtt);
}

TEST(RouteView, ExitGroupViewCodesAndRelay) {
  at::V1ExitGroupStatus group;
  group.exit_region_id = "sgp";
  group.exit_id = "sgp02";
  group.state = "lost";
  group.error = "relay refused user@example.com";
  auto m = multipath("primary", {"syd01-a", "sgp02-b"}, 30.0);
  m.standby_state = "requesting";
  m.failover_count = 2;
  group.multipath = m;
  ExitGroupView view = build_exit_group_view(group, true, region_name_callback);
  EXPECT_EQ(view.location_label, "Singapore 2");
  EXPECT_EQ(view.exit_relay_label, "Singapore 2");  // from the primary path
  EXPECT_EQ(view.group_state_code, 2);
  EXPECT_EQ(view.standby_code, 1);
  EXPECT_EQ(view.failover_count, 2U);
  ASSERT_TRUE(view.error);
  // Error text is filtered on its way into the view, so the mail address in it must not show up
  // there.
  EXPECT_EQ(view.error->find("example.com"), std::string::npos);
  // Passing false gives standby code 2 even though the status still says "requesting", so the
  // argument outranks the state.
  EXPECT_EQ(build_exit_group_view(group, false, region_name_callback).standby_code, 2);

  group.exit_relay_id = "";  // present but empty: no label, the path is not asked
  EXPECT_FALSE(build_exit_group_view(group, true, region_name_callback).exit_relay_label);
  group.exit_relay_id = "mel3-x";
  EXPECT_EQ(build_exit_group_view(group, true, region_name_callback).exit_relay_label,
            "Melbourne 3");
  group.multipath.reset();
  // A group without a multipath has standby code 3, distinct from both codes above.
  EXPECT_EQ(build_exit_group_view(group, true, region_name_callback).standby_code, 3);
  // Codes are 0 for ready, 1 for requested or connecting, 2 for lost and 3 for anything else,
  // including another letter case and an empty state.
  for (auto [state, code] : {std::pair{"ready", 0}, {"requested", 1}, {"connecting", 1},
                             {"lost", 2}, {"Ready", 3}, {"", 3}}) {
    group.state = state;
    EXPECT_EQ(build_exit_group_view(group, true, region_name_callback).group_state_code, code);
  }
}

at::V1ExitGroupStatus group_at(std::string exit_id, std::string region, std::uint64_t tcp) {
  at::V1ExitGroupStatus group;
  group.exit_id = std::move(exit_id);
  group.exit_region_id = std::move(region);
  group.state = "connecting";
  group.tcp_flows = tcp;
  return group;
}

TEST(RouteView, RouteSetOrderAndDestinations) {
  ServiceStatusSnapshot snapshot;
  at::V1RouteSetStatus set;
  set.groups = {group_at("syd2", "syd", 1), group_at("syd10", "syd", 0),
                group_at("mel01", "mel", 2)};
  // The primary path ends in Melbourne, and the destinations below, which name exit mel01, take
  // their hop chain from this group.
  set.groups[2].multipath = multipath("primary", {"syd01-a", "mel01-b"}, 9.0);
  // This group is ready but has no flows, which separates the two rules checked below: it sets
  // any_group_ready, yet pruning removes it.
  set.groups[1].state = "ready";
  // Listed out of order so that the view has to sort them. Ordinal 0 has no number of its own and
  // takes its place in the status: index 2 becomes "Destination 3". Ordinal 2 is the one without
  // flows.
  for (std::uint32_t ordinal : {10U, 2U, 0U}) {
    at::V1DestinationStatus d;
    d.ordinal = ordinal;
    d.exit_region_id = "mel";
    d.exit_id = "mel01";
    d.udp_flows = ordinal == 2 ? 0 : 1;
    d.sampled_exit_leg_ms = 44;
    d.reason = "fallback";
    set.destinations.push_back(d);
  }
  set.affinity = "game_wide";
  set.active_destinations = 1;
  snapshot.route_set = set;
  auto view = build_route_view(snapshot, std::nullopt, true, region_name_callback);
  ASSERT_TRUE(view);
  ASSERT_EQ(view->groups.size(), 3U);
  EXPECT_EQ(view->groups[0].location_label, "Melbourne");
  // Text order, not number order: syd10 comes before syd2 because "1" sorts before "2".
  EXPECT_EQ(view->groups[1].exit_id, "syd10");  // byte order among equal labels
  EXPECT_EQ(view->groups[2].exit_id, "syd2");
  EXPECT_TRUE(view->any_group_ready);
  EXPECT_TRUE(view->one_exit_for_game);
  EXPECT_FALSE(view->single_route);
  ASSERT_EQ(view->destinations.size(), 3U);
  EXPECT_EQ(view->destinations[0].label, "Destination 2");
  EXPECT_EQ(view->destinations[1].label, "Destination 3");  // ordinal 0 at position 2
  EXPECT_EQ(view->destinations[2].label, "Destination 10");
  EXPECT_EQ(view->destinations[0].hop_chain, "Sydney \u203A Melbourne");
  EXPECT_EQ(view->destinations[0].reason_text, "Fallback exit");
  EXPECT_EQ(view->destinations[0].exit_leg_text,
            "Observed exit-leg timing 44 ms; includes connection or application delay");

  RouteView pruned = prune_route_view(*view);
  // Flows decide: syd2 with 1 and mel01 with 2 stay, syd10 with 0 goes. Of the destinations,
  // number 2 goes.
  EXPECT_EQ(pruned.groups.size(), 2U);
  EXPECT_EQ(pruned.destinations.size(), 2U);
  EXPECT_EQ(route_view_title(pruned), "2 active routes");
  // The title counts destination rows, not groups: one row removed makes it "1 active route"
  // although two groups remain.
  pruned.destinations.pop_back();
  EXPECT_EQ(route_view_title(pruned), "1 active route");
}

TEST(DestinationRows, NumbersOrderAsNumbersAndGroupsMatchByExitKey) {
  auto destination = [](std::uint32_t ordinal, std::string region, std::string exit) {
    at::V1DestinationStatus d;
    d.ordinal = ordinal;
    d.exit_region_id = std::move(region);
    d.exit_id = std::move(exit);
    return d;
  };
  ExitGroupView by_region;
  by_region.exit_region_id = "syd";
  by_region.location_label = "Sydney";
  by_region.hop_chain = "Sydney";
  ExitGroupView by_id = by_region;
  by_id.exit_id = "syd01-v1";
  by_id.hop_chain = "Melbourne \u203A Sydney";
  // by_region comes first and shares the region of by_id, so the row for syd01-v1 shows that a
  // group is not picked by region when the destination names an exit id.
  const std::vector<ExitGroupView> groups{by_region, by_id};
  auto rows = build_destination_rows(
      {destination(3, "syd", ""), destination(1, "syd", "syd01-v1"), destination(0, "lax", "")},
      groups);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].label, "Destination 3");
  EXPECT_EQ(rows[0].hop_chain, "Sydney");  // an empty exit id matches by its region
  EXPECT_EQ(rows[1].hop_chain, "Melbourne \u203A Sydney");
  EXPECT_EQ(rows[2].label, "Destination 3");  // its place, the same as another's ordinal
  EXPECT_EQ(rows[2].hop_chain, "");           // no group of that exit
  // The rows leave build_destination_rows in status order, so sorting is a separate step. It has
  // to be stable, because the two rows labelled "Destination 3" compare as equal.
  std::stable_sort(rows.begin(), rows.end(), destination_number_less);
  EXPECT_EQ(rows[0].label, "Destination 1");
  EXPECT_EQ(rows[1].hop_chain, "Sydney");  // equal numbers keep their status order
  EXPECT_EQ(rows[2].hop_chain, "");

  auto row = [](std::string label) {
    DestinationRow r;
    r.label = std::move(label);
    return r;
  };
  EXPECT_TRUE(destination_number_less(row("Destination 9"), row("Destination 10")));
  // The prefix is removed even when repeated, and a plus sign is accepted, so this compares 2 with
  // 3.
  EXPECT_TRUE(destination_number_less(row("Destination Destination 2"), row("Destination +3")));
  // Labels without a readable number sort last, even after 18446744073709551614, which is two
  // below 2 to the 64th. A trailing space, a minus sign or a value beyond 64 bits makes a number
  // unreadable.
  for (std::string unnumbered : {"Destination ", "Destination x", "Destination 3 ", "Destination -1",
                                 "Destination 99999999999999999999"}) {
    SCOPED_TRACE(unnumbered);
    EXPECT_TRUE(destination_number_less(row("Destination 18446744073709551614"), row(unnumbered)));
    EXPECT_FALSE(destination_number_less(row(unnumbered), row("Destination 1")));
  }

  ExitGroupView b = by_region;
  b.exit_region_id = "syd";
  b.exit_id = "syd02-v1";
  EXPECT_TRUE(exit_group_row_less(by_id, b));  // one location: by exit key
  // A group without an exit id is keyed by its region, and "syd" sorts before "syd01-v1".
  EXPECT_TRUE(exit_group_row_less(by_region, by_id));
}

TEST(RouteView, TitleFallbacksAndEmptyPrune) {
  RouteView view;
  view.groups.push_back(ExitGroupView{});
  // A default group has no flows, so pruning removes it while the view is not a single route.
  EXPECT_TRUE(prune_route_view(view).groups.empty());
  // With no destination rows the title falls back on readiness: connecting until a group is ready,
  // then waiting for the game.
  EXPECT_EQ(route_view_title(view), "Connecting...");
  view.any_group_ready = true;
  EXPECT_EQ(route_view_title(view), "Waiting for game");
  view.single_route = true;
  // A single route keeps its group without any flows, so the view does not become empty.
  EXPECT_EQ(prune_route_view(view).groups.size(), 1U);
}

TEST(RouteView, SingleRouteAndNone) {
  ServiceStatusSnapshot snapshot;
  // With no route set, no multipath and no region there is nothing to show, so no view is made at
  // all.
  EXPECT_FALSE(build_route_view(snapshot, std::nullopt, true, region_name_callback));
  snapshot.diagnostics.tcp_flows_opened = 4;
  auto view = build_route_view(snapshot, "syd", false, region_name_callback);
  ASSERT_TRUE(view);
  ASSERT_EQ(view->groups.size(), 1U);
  const ExitGroupView& only = view->groups[0];
  // Without a multipath the single group counts as connecting; once one is present, as below, the
  // code becomes 0.
  EXPECT_EQ(only.group_state_code, 1);
  EXPECT_EQ(only.hop_chain, "");
  EXPECT_FALSE(only.has_rtt);
  EXPECT_EQ(only.location_label, "Sydney");
  // There is no group status to read in this case, so the flow count comes from the snapshot's
  // diagnostics.
  EXPECT_EQ(only.tcp_flows, 4U);
  EXPECT_EQ(only.standby_code, 2);
  EXPECT_TRUE(view->single_route);
  EXPECT_TRUE(view->one_exit_for_game);
  EXPECT_FALSE(view->any_group_ready);

  snapshot.multipath = multipath("primary", {"sgp02-b"}, 20.0);
  auto connected = build_route_view(snapshot, "sgp", true, region_name_callback);
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->groups[0].group_state_code, 0);
  EXPECT_EQ(connected->groups[0].exit_relay_label, "Singapore 2");
  EXPECT_EQ(connected->groups[0].rtt_ms, 20U);
}

TEST(ServiceStatusSnapshot, KeepsExecutableOnlyWithProcess) {
  at::V1ServiceStatus status;
  status.process_executable = "game.exe";
  // An executable name without a process id is dropped from the snapshot; the same status keeps it
  // once process_id is set.
  EXPECT_FALSE(make_service_status_snapshot(status).process_executable);
  status.process_id = 42;
  EXPECT_EQ(make_service_status_snapshot(status).process_executable, "game.exe");
}

}  // namespace
}  // namespace quorvan::client_core
