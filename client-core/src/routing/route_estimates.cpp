#include "client_core/routing/route_estimates.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quorvan::client_core {

LegEstimates hop_pair_figures(
    const std::vector<std::string>& chain,
    const std::map<std::pair<std::string, std::string>, std::uint32_t>& pairs) {
  LegEstimates out;
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
    const auto found = pairs.find({chain[i], chain[i + 1]});
    out.push_back(found == pairs.end() ? std::nullopt : std::optional(found->second));
  }
  return out;
}

LegEstimates segment_estimates(const RouteLatencies& latencies,
                               const std::vector<std::string>& chain) {
  if (chain.empty()) return {};
  const auto lookup = [](const std::map<std::string, std::uint32_t>& map,
                         const std::string& key) -> std::optional<std::uint32_t> {
    const auto found = map.find(key);
    return found == map.end() ? std::nullopt : std::optional(found->second);
  };
  LegEstimates out{lookup(latencies.client_relay_ms, chain.front())};
  for (const auto& figure : hop_pair_figures(chain, latencies.relay_pair_ms)) out.push_back(figure);
  out.push_back(lookup(latencies.relay_destination_ms, chain.back()));
  return out;
}

std::optional<std::uint32_t> measured_total(const LegEstimates& legs) {
  std::uint32_t sum = 0;
  for (const auto& leg : legs) {
    if (!leg || *leg > std::numeric_limits<std::uint32_t>::max() - sum) return std::nullopt;
    sum += *leg;
  }
  return sum;
}

std::string route_total(const LegEstimates& legs) {
  const auto total = measured_total(legs);
  return total ? std::to_string(*total) + " ms" : "Unmeasured";
}

void apply_hop_requests(std::vector<std::string>& chain, std::optional<HopMove> move,
                        std::optional<std::size_t> remove) {
  if (move && move->from < chain.size() && move->to < chain.size() && move->from != move->to) {
    std::string hop = std::move(chain[move->from]);
    chain.erase(chain.begin() + static_cast<std::ptrdiff_t>(move->from));
    chain.insert(chain.begin() + static_cast<std::ptrdiff_t>(move->to), std::move(hop));
  }
  if (remove && *remove < chain.size()) {
    chain.erase(chain.begin() + static_cast<std::ptrdiff_t>(*remove));
  }
}

void toggle_manual_hop(std::vector<std::string>& chain, std::string_view relay_id) {
  if (const auto found = std::find(chain.begin(), chain.end(), relay_id); found != chain.end()) {
    chain.erase(found);
  } else if (chain.size() < kManualHopLimit && relay_site_for_id(relay_id)) {
    chain.emplace_back(relay_id);
  }
}

void cubic_curve_points(MapPoint p0, MapPoint p1, MapPoint p2, MapPoint p3, std::int32_t first,
                        std::int32_t last, std::vector<MapPoint>& out) {
  for (std::int32_t i = first; i <= last; ++i) {
    const float t = static_cast<float>(i) / 24.0F;
    const float u = 1.0F - t;
    const float a = u * u * u;
    const float b = 3 * u * u * t;
    const float c = 3 * u * t * t;
    const float d = t * t * t;
    out.push_back({a * p0.x + b * p1.x + c * p2.x + d * p3.x,
                   a * p0.y + b * p1.y + c * p2.y + d * p3.y});
  }
}

MapPoint route_arc_point(MapPoint a, MapPoint b, float t) {
  const float h = std::min(std::fabs(b.x - a.x) * 0.13F, 35.0F);
  const MapPoint control{(a.x + b.x) / 2, (a.y + b.y) / 2 - h};
  const MapPoint first{a.x + (control.x - a.x) * t, a.y + (control.y - a.y) * t};
  const MapPoint second{control.x + (b.x - control.x) * t, control.y + (b.y - control.y) * t};
  return {first.x + (second.x - first.x) * t, first.y + (second.y - first.y) * t};
}

}  // namespace quorvan::client_core
