#include "v1_data_plane/routing/routing_index.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "v1_data_plane/routing/routing_texts.hpp"

namespace quorvan::v1_data_plane::routing {
namespace {

using namespace std::chrono_literals;

api_types::IpAddress ip(const char* text) {
  return *api_types::parse_ip_address(text);
}

RoutingInputs inputs(std::vector<ExitEntry> exits, std::vector<LinkEntry> links = {},
                     std::string default_exit = {}) {
  return RoutingInputs{std::move(default_exit), std::move(exits), std::move(links)};
}

TEST(RoutingTexts, BasisConfidenceScopeAndRegionPoints) {
  const std::pair<int, const char*> bases[] = {{0, "unknown"},      {1, "direct_probe"},
                                               {2, "triangulated"}, {3, "measured"},
                                               {4, "geographic"},   {5, "passive_reply"},
                                               {6, "unknown"},      {255, "unknown"}};
  for (auto [code, text] : bases) EXPECT_EQ(estimate_basis_text(code), text);
  const std::pair<int, const char*> confidences[] = {
      {0, "none"}, {1, "low"}, {2, "medium"}, {3, "high"}, {4, "none"}};
  for (auto [code, text] : confidences) EXPECT_EQ(estimate_confidence_text(code), text);
  const std::pair<int, const char*> scopes[] = {
      {0, "per_destination"}, {1, "related_prefix"}, {2, "game_wide"}, {9, "game_wide"}};
  for (auto [code, text] : scopes) EXPECT_EQ(affinity_scope_text(code), text);

  EXPECT_EQ(region_coordinates("syd"), (DestinationLocation{-33.87F, 151.21F, 0}));
  EXPECT_EQ(region_coordinates("fra"), (DestinationLocation{50.11F, 8.68F, 0}));
  EXPECT_FALSE(region_coordinates("SYD"));
  EXPECT_FALSE(region_coordinates("sydney"));
  EXPECT_FALSE(region_coordinates(""));
}

TEST(RoutingIndex, OffsetCorrectsConfiguredEstimatesByTheSmallestExcessUpToEight) {
  RoutingIndex index =
      build_routing_index(inputs({{"a", "", 20}, {"b", "", 30}, {"c", "", 40}}), {}, {});
  EXPECT_EQ(index.location_status, "unavailable: no release-pinned index");
  set_measured_client_to_exit(index, "a", true, 25);
  EXPECT_FLOAT_EQ(index.client_to_exit_offset, 5);
  EXPECT_EQ(client_to_exit_ms(index, "c"), 45.0F);
  EXPECT_EQ(client_to_exit_ms(index, "a"), 25.0F);
  set_measured_client_to_exit(index, "b", true, 28);
  EXPECT_FLOAT_EQ(index.client_to_exit_offset, 0);
  EXPECT_EQ(client_to_exit_ms(index, "c"), 40.0F);
  set_measured_client_to_exit(index, "b", false, 0);
  set_measured_client_to_exit(index, "a", true, 40);
  EXPECT_FLOAT_EQ(index.client_to_exit_offset, 8);
  for (double bad : {double{NAN}, -1.0, double{INFINITY}}) {
    set_measured_client_to_exit(index, "a", true, bad);
    EXPECT_FALSE(index.measured_client_to_exit.contains("a")) << bad;
    EXPECT_FLOAT_EQ(index.client_to_exit_offset, 0);
  }
  EXPECT_FALSE(client_to_exit_ms(index, "zz"));
}

TEST(RoutingIndex, UpdateKeepsEvidenceAndMeasurementsAndRecomputesTheOffset) {
  EvidenceStore evidence;
  record_direct_sample(evidence, ip("203.0.113.1"), 30, 100);
  RoutingIndex index = build_routing_index(inputs({{"a", "r1", 20}}), {}, evidence);
  set_measured_client_to_exit(index, "a", true, 23);
  update_routing_inputs(index, inputs({{"a", "", 21}, {"b", "r2", 30}}), {});
  EXPECT_EQ(index.evidence, evidence);
  EXPECT_EQ(client_to_exit_ms(index, "a"), 23.0F);
  EXPECT_FLOAT_EQ(index.client_to_exit_offset, 2);
  EXPECT_EQ(exit_site_of(index, "a"), "r1");  // a region once known stays
  EXPECT_EQ(exit_site_of(index, "b"), "r2");
  EXPECT_EQ(exit_site_of(index, "q"), "q");
  EXPECT_EQ(index.sorted_exit_ids, (std::vector<std::string>{"a", "b"}));
}

TEST(RoutingIndex, LinksKeepTheSmallestNonNegativeLatencyBothWays) {
  RoutingIndex index = build_routing_index(
      inputs({}, {{"a", "b", 12}, {"b", "a", 10}, {"a", "c", -1}, {"c", "d", NAN}, {"c", "e", -0.0F}}),
      {}, {});
  using Key = std::pair<std::string, std::string>;
  EXPECT_EQ(index.link_map.at(Key{"a", "b"}), 10);
  EXPECT_EQ(index.link_map.at(Key{"b", "a"}), 10);
  EXPECT_FALSE(index.link_map.contains(Key{"a", "c"}));
  EXPECT_FALSE(index.link_map.contains(Key{"c", "d"}));
  EXPECT_TRUE(index.link_map.contains(Key{"e", "c"}));
}

TEST(RoutingIndex, UnavailabilityEndsAtItsInstant) {
  RoutingIndex index = build_routing_index(inputs({{"a", "", 20}}), {}, {});
  const RouteInstant t = RouteInstant{} + 100s;
  mark_exit_unavailable_until(index, "a", t);
  EXPECT_FALSE(exit_available(index, "a", t - 1ns));
  EXPECT_TRUE(exit_available(index, "a", t));
  mark_exit_unavailable_until(index, "a", t + 5s);
  EXPECT_FALSE(exit_available(index, "a", t));
  clear_exit_unavailable(index, "a");
  EXPECT_TRUE(exit_available(index, "a", t));
  EXPECT_FALSE(exit_available(index, "b", t));  // unknown exits are not usable
}

TEST(RoutingIndex, UsableAllowedAndRegionResolution) {
  const auto exits = inputs({{"a1", "r1", 30}, {"a2", "r1", 20}, {"a3", "r1", 20}, {"b1", "r2", 10}},
                            {}, "dflt");
  struct Case {
    RoutingPreferences preferences;
    const char* exit;
    bool usable;
    bool allowed;
  };
  const Case cases[] = {
      {{}, "a1", true, true},
      {{}, "dflt", true, true},
      {{}, "", false, true},
      {{}, "zz", false, true},
      {{{}, "r1", {}}, "b1", true, false},
      {{{}, "r1", {}}, "a1", true, true},
      {{{"r1"}, "r1", {}}, "a1", false, false},
      {{{"r2"}, {}, {}}, "b1", false, false},
  };
  for (const Case& c : cases) {
    RoutingIndex index = build_routing_index(exits, c.preferences, {});
    EXPECT_EQ(exit_usable(index, c.exit), c.usable) << c.exit;
    EXPECT_EQ(exit_allowed(index, c.exit), c.allowed) << c.exit;
  }
  RoutingIndex index = build_routing_index(exits, {}, {});
  EXPECT_EQ(resolve_exit_region(index, "r1"), "a2");  // 20 ms, tie to the smaller id
  EXPECT_EQ(resolve_exit_region(index, "r2"), "b1");
  EXPECT_FALSE(resolve_exit_region(index, ""));
  set_measured_client_to_exit(index, "a3", true, 5);
  EXPECT_EQ(resolve_exit_region(index, "r1"), "a3");
  RoutingIndex excluded = build_routing_index(exits, {{"r1"}, {}, {}}, {});
  EXPECT_FALSE(resolve_exit_region(excluded, "r1"));
}

TEST(RoutingIndex, OpenToEstimateOnlyWhenNothingFixesTheExit) {
  const RouteInstant now = RouteInstant{} + 10s;
  struct Case {
    RoutingInputs in;
    RoutingPreferences preferences;
    bool open;
  };
  const Case cases[] = {
      {inputs({{"a", "r1", 20}, {"b", "", 20}}), {}, true},
      {inputs({{"a", "r1", 20}, {"b", "", 20}}), {{}, {}, "r1"}, false},
      {inputs({{"a", "r1", 20}, {"b", "", 20}}), {{}, {}, "r9"}, true},
      {inputs({{"a", "r1", 20}, {"b", "", 20}}, {}, "r1"), {}, false},
      {inputs({{"a", "r1", 20}, {"b", "", 20}}, {}, "nowhere"), {}, true},
      {inputs({{"a", "", 20}, {"b", "", 20}}, {}, "nowhere"), {}, false},
      {inputs({{"a", "", 20}, {"b", "", 20}}), {{}, {}, "b"}, false},
      {inputs({{"a", "", 20}, {"b", "", 20}}), {{}, {}, "zz"}, true},
      {inputs({{"a", "", 20}, {"b", "", 20}}), {{}, "a", {}}, false},
      {inputs({{"a", "", -5}, {"b", "", 20}}), {}, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    RoutingIndex index = build_routing_index(cases[i].in, cases[i].preferences, {});
    EXPECT_EQ(exit_open_to_estimate(index, "a", now), cases[i].open) << i;
  }
}

TEST(RoutingIndex, DirectProbesForDestinationsWithoutRecentEvidence) {
  const auto d = ip("203.0.113.9");
  const std::uint64_t now = 2'000'000;
  RoutingIndex index = build_routing_index(inputs({{"a", "", 20}, {"b", "", 20}}), {}, {});
  EXPECT_TRUE(wants_direct_probe(index, d, now));
  record_direct_sample(index.evidence, d, 30, now - 604'799);
  EXPECT_FALSE(wants_direct_probe(index, d, now));
  EXPECT_TRUE(wants_direct_probe(index, d, now + 1));
  record_via_sample(index.evidence, d, "a", 30, now - 700'000);
  EXPECT_FALSE(wants_direct_probe(index, d, now + 1));

  RoutingIndex single = build_routing_index(inputs({{"a", "", 20}}), {}, {});
  EXPECT_FALSE(wants_direct_probe(single, d, now));
  RoutingIndex pinned = build_routing_index(inputs({{"a", "", 20}, {"b", "", 20}}),
                                            {{}, "a", {}}, {});
  EXPECT_FALSE(wants_direct_probe(pinned, ip("198.51.100.1"), now));
}

}  // namespace
}  // namespace quorvan::v1_data_plane::routing
