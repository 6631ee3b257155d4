/*
 * Covers the calculations behind the route map: the list of relay sites and their places on the
 * map, the latency of a route's legs, edits to a chain of hops, and points along curves. The
 * functions need no network or clock. Relay identifiers tie the parts together, as both the map
 * positions and the hop edits look them up in the same site list.
 */
#include "client_core/routing/route_estimates.hpp"

#include <gtest/gtest.h>

namespace quorvan::client_core {
namespace {

TEST(RelaySites, TheTenSitesInOrderAndOnlyTheirExactIdentifiers) {
  const auto& sites = relay_sites();
  ASSERT_EQ(sites.size(), 10u);
  EXPECT_EQ(sites[0].label, "Frankfurt");
  EXPECT_EQ(sites[9].label, "Corwen");
  // Compares addresses, so the lookup must return a pointer into this same list and not a copy.
  for (const auto& site : sites) EXPECT_EQ(relay_site_for_id(site.relay_id), &site);
  EXPECT_NE(relay_site_for_id("sgp-gen2-prod-01"), relay_site_for_id("sgp-gen2-prod-02"));
  for (const char* other : {"FRA-GEN2-PROD-01", "fra-gen2-prod-01 ", "fra-gen2-prod-02",
                            "ams-gen2-prod-01", ""}) {
    EXPECT_EQ(relay_site_for_id(other), nullptr) << other;
  }
  EXPECT_FLOAT_EQ(relay_site_for_id("perth-gen2-prod-01")->latitude, -31.95F);
}

TEST(RelaySites, MapFrameAndCanvasHeight) {
  const MapRect map{10, 20, 1120, 437};
  // Los Angeles lies right of Asia, 256.76 degrees east of the left edge.
  const auto lax = relay_map_position(map, "lax-gen2-prod-01");
  ASSERT_TRUE(lax);
  // At 3.82 points a degree, 256.76 degrees give about 980.8 points, and the map's left edge adds
  // 10. The width cancels out because this map has the reference width of 1120.
  EXPECT_NEAR(lax->x, 10 + 1120 * 256.76F * 3.82F / 1120, 0.01);
  // Longitude -15 and latitude 65 are the map's upper left corner, so this site lands exactly on
  // its origin.
  RelaySite edge{"x", "x", {}, -15.0F, 65.0F};
  EXPECT_EQ(site_map_position(map, edge), (MapPoint{10, 20}));
  const auto a = *relay_map_position(map, "sgp-gen2-prod-01");
  const auto b = *relay_map_position(map, "sgp-gen2-prod-02");
  EXPECT_FLOAT_EQ(b.x - a.x, 6);
  EXPECT_FLOAT_EQ(b.y - a.y, 6);
  EXPECT_FALSE(relay_map_position(map, "unknown"));
  // The proportional height is cut to 410 at most, so the 1120-point reference is 410 high too.
  EXPECT_FLOAT_EQ(route_map_canvas_height(1120), 410);
  EXPECT_FLOAT_EQ(route_map_canvas_height(800), 800 * 437.0F / 1120);
  // In proportion this would be about 156, so the lower limit of 185 applies; 800 gives about 312
  // and needs no limit.
  EXPECT_FLOAT_EQ(route_map_canvas_height(400), 185);
  EXPECT_FLOAT_EQ(route_map_canvas_height(1400), 410);
}

TEST(RouteEstimates, LegsTotalsAndDirectedPairs) {
  RouteLatencies l;
  EXPECT_TRUE(segment_estimates(l, {}).empty());
  // One relay has two legs, from the client and to the destination, and three relays have four.
  // Unknown legs stay in the list as empty values, and one of them is enough to leave the total
  // unmeasured.
  const auto one = segment_estimates(l, {"a"});
  EXPECT_EQ(one, (LegEstimates{std::nullopt, std::nullopt}));
  EXPECT_EQ(route_total(one), "Unmeasured");
  l.client_relay_ms["a"] = 10;
  // Entered from b to a, so it must not serve the leg from a to b, which stays empty until its own
  // figure is added.
  l.relay_pair_ms[{"b", "a"}] = 5;
  l.relay_pair_ms[{"b", "c"}] = 7;
  l.relay_destination_ms["c"] = 3;
  EXPECT_EQ(hop_pair_figures({"a", "b", "c"}, l.relay_pair_ms),
            (LegEstimates{std::nullopt, 7u}));
  l.relay_pair_ms[{"a", "b"}] = 6;
  const auto three = segment_estimates(l, {"a", "b", "c"});
  EXPECT_EQ(three, (LegEstimates{10u, 6u, 7u, 3u}));
  EXPECT_EQ(route_total(three), "26 ms");
  // The sum no longer fits in 32 bits and must not wrap round to 0; one less still gives the
  // largest value.
  EXPECT_EQ(route_total({4'294'967'295u, 1u}), "Unmeasured");
  EXPECT_EQ(route_total({4'294'967'294u, 1u}), "4294967295 ms");
}

TEST(RouteEstimates, HopEdits) {
  struct Case {
    std::optional<HopMove> move;
    std::optional<std::size_t> remove;
    std::vector<std::string> expected;
  };
  // A move names the final position: {0, 2} takes A out and puts it last. Positions outside the
  // chain change nothing. In the combined row, position 2 holds C both before and after the move,
  // so either order gives B, A.
  const std::vector<Case> cases{
      {HopMove{2, 0}, std::nullopt, {"C", "A", "B"}},
      {HopMove{0, 2}, std::nullopt, {"B", "C", "A"}},
      {HopMove{0, 3}, std::nullopt, {"A", "B", "C"}},
      {HopMove{0, 0}, std::nullopt, {"A", "B", "C"}},
      {HopMove{1, 0}, 2u, {"B", "A"}},
      {std::nullopt, 3u, {"A", "B", "C"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> chain{"A", "B", "C"};
    apply_hop_requests(chain, c.move, c.remove);
    EXPECT_EQ(chain, c.expected);
  }
  std::vector<std::string> chain;
  for (const auto& site : relay_sites()) toggle_manual_hop(chain, site.relay_id);
  EXPECT_EQ(chain.size(), 8u);  // a ninth is refused
  toggle_manual_hop(chain, "fra-gen2-prod-01");
  EXPECT_EQ(chain.size(), 7u);
  // Toggling a hop back in puts it at the end, not at its former place.
  toggle_manual_hop(chain, "fra-gen2-prod-01");
  EXPECT_EQ(chain.back(), "fra-gen2-prod-01");
  toggle_manual_hop(chain, "unknown");
  EXPECT_EQ(chain.size(), 8u);
}

TEST(RouteEstimates, CurvePoints) {
  std::vector<MapPoint> points;
  cubic_curve_points({0, 0}, {1, 2}, {3, 2}, {4, 0}, 0, 24, points);
  // Steps 0 to 24 include both ends, hence 25 points; a range that runs backwards, such as 3 to 2,
  // adds none.
  ASSERT_EQ(points.size(), 25u);
  EXPECT_EQ(points.front(), (MapPoint{0, 0}));
  EXPECT_FLOAT_EQ(points.back().x, 4);
  EXPECT_FLOAT_EQ(points.back().y, 0);
  points.clear();
  cubic_curve_points({0, 0}, {1, 2}, {3, 2}, {4, 0}, 3, 2, points);
  EXPECT_TRUE(points.empty());
  const auto mid = route_arc_point({0, 100}, {100, 100}, 0.5F);
  EXPECT_FLOAT_EQ(mid.x, 50);
  // Halfway along, the control point at 87 has a weight of one half: 25 + 43.5 + 25 = 93.5.
  EXPECT_FLOAT_EQ(mid.y, 100 - 13.0F / 2);  // half the raise of the control point
}

}  // namespace
}  // namespace quorvan::client_core
