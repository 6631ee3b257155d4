#pragma once

// What the route map works out of a relay chain: one round-trip estimate per leg (the PC to the
// first relay, relay to relay, the last relay to the game server) from the measured maps, their
// total as the player reads it, the edits of the chain the player asks for, and the curve points
// of the route's arcs.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client_core/routing/relay_sites.hpp"

namespace quorvan::client_core {

inline constexpr std::size_t kManualHopLimit = 8;

// The measured round trips the route map's data task fills.
struct RouteLatencies {
  std::map<std::string, std::uint32_t> client_relay_ms;
  std::map<std::pair<std::string, std::string>, std::uint32_t> relay_pair_ms;
  std::map<std::string, std::uint32_t> relay_destination_ms;
};

using LegEstimates = std::vector<std::optional<std::uint32_t>>;

// One figure per consecutive pair, stored under exactly (first, second).
LegEstimates hop_pair_figures(const std::vector<std::string>& chain,
                              const std::map<std::pair<std::string, std::string>, std::uint32_t>& pairs);
// n relays give n + 1 legs; an empty chain none.
LegEstimates segment_estimates(const RouteLatencies& latencies,
                               const std::vector<std::string>& chain);
// "{sum} ms", or "Unmeasured" when a leg is or the sum does not fit 32 bits.
std::string route_total(const LegEstimates& legs);
std::optional<std::uint32_t> measured_total(const LegEstimates& legs);

struct HopMove {
  std::size_t from = 0;
  std::size_t to = 0;
};
// The move first, then the removal; requests outside the chain are ignored.
void apply_hop_requests(std::vector<std::string>& chain, std::optional<HopMove> move,
                        std::optional<std::size_t> remove);
// A click on a site in Manual: removes the relay's first occurrence, or appends a known relay
// while fewer than eight are chosen.
void toggle_manual_hop(std::vector<std::string>& chain, std::string_view relay_id);

// Appends the cubic Bezier points of steps first..last, the curve running from 0 at step 0 to 1
// at step 24.
void cubic_curve_points(MapPoint p0, MapPoint p1, MapPoint p2, MapPoint p3, std::int32_t first,
                        std::int32_t last, std::vector<MapPoint>& out);
// The point at t of the route arc from a to b: a quadratic curve whose control point is their
// midpoint raised by min(|dx| * 0.13, 35).
MapPoint route_arc_point(MapPoint a, MapPoint b, float t);

}  // namespace quorvan::client_core
