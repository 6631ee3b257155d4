#include "v1_data_plane/routing/route_estimate.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace quorvan::v1_data_plane::routing {

namespace {

constexpr std::uint64_t kSummaryMaxAge = 86'400;
constexpr std::uint64_t kSummaryAged = 21'600;
constexpr std::uint64_t kContradictionHold = 86'400;
constexpr float kInf = INFINITY;

std::uint64_t age(std::uint64_t now, std::uint64_t at) {
  return at > now ? 0 : now - at;
}

bool value_counts(float v) {
  return v >= 0 && v < kEvidenceMsLimit;
}

EstimateConfidence lowered(EstimateConfidence confidence) {
  return confidence == EstimateConfidence::high ? EstimateConfidence::medium
                                                : EstimateConfidence::low;
}

// Great-circle distance in kilometres, all in 32 bits.
float distance_km(const DestinationLocation& a, const DestinationLocation& b) {
  constexpr float kRadians = 0.017453292F;
  const float phi1 = a.latitude * kRadians;
  const float phi2 = b.latitude * kRadians;
  const float dphi = (phi2 - phi1) / 2;
  const float dlambda = (b.longitude - a.longitude) * kRadians / 2;
  float h = std::sin(dphi) * std::sin(dphi) +
            std::cos(phi1) * std::cos(phi2) * std::sin(dlambda) * std::sin(dlambda);
  h = std::clamp(h, 0.0F, 1.0F);
  return 12742.0F * std::asin(std::sqrt(h));
}

struct LocationModel {
  float expected = 0;     // b
  float uncertainty = 0;  // u
  float floor = 0;        // f
};

LocationModel location_model(float distance, float radius) {
  LocationModel model;
  model.expected = 2 + 0.015F * distance;
  model.uncertainty = 0.35F * model.expected + 20 + 0.015F * radius;
  model.floor = 0.0098F * std::max(distance - radius, 0.0F);
  return model;
}

std::optional<DestinationLocation> exit_point(const RoutingIndex& index, std::string_view exit) {
  return region_coordinates(exit_site_of(index, exit));
}

std::optional<DestinationLocation> locate_at(const RoutingIndex& index,
                                             const PrefixEvidence* evidence,
                                             const api_types::IpAddress& destination,
                                             std::uint64_t now) {
  if (evidence && evidence->location_contradicted_at &&
      age(now, *evidence->location_contradicted_at) < kContradictionHold) {
    return std::nullopt;
  }
  if (!index.location_index) return std::nullopt;
  const auto point = lookup_location(*index.location_index, destination, now);
  if (!point) return std::nullopt;
  DestinationLocation location{point->latitude, point->longitude, point->accuracy_radius};
  if (!location_usable(location)) return std::nullopt;
  return location;
}

RouteEstimate no_estimate() {
  return RouteEstimate{};
}

}  // namespace

std::uint64_t index_unix_now(const RoutingIndex& index) {
  const auto& clock = index.clock ? index.clock : system_route_clock();
  return clock->unix_seconds().value_or(0);
}

std::optional<SampleSummary> summarize_sample(const Sample& sample, std::uint64_t now) {
  const std::uint64_t sample_age = age(now, sample.at);
  if (sample_age >= kSummaryMaxAge) return std::nullopt;
  std::array<float, kMaxRecentValues> values{};
  std::size_t n = 0;
  auto take = [&](float v) {
    if (value_counts(v) && n < values.size()) values[n++] = v;
  };
  if (sample.recent.empty()) {
    take(sample.ms);
  } else {
    // Only the last eight count; longer lists are cut on load and on every recording.
    const std::size_t skip =
        sample.recent.size() > kMaxRecentValues ? sample.recent.size() - kMaxRecentValues : 0;
    for (std::size_t i = skip; i < sample.recent.size(); ++i) take(sample.recent[i]);
  }
  if (n == 0) return std::nullopt;
  const bool aged = sample_age > kSummaryAged;
  SampleSummary summary;
  if (sample.response_timing) {
    const float v = *std::min_element(values.begin(), values.begin() + n);
    summary = {0, std::max(v - 20, v / 2), v, EstimateConfidence::low};
    if (aged) summary.high += 0.1F * summary.center;
    return summary;
  }
  if (n == 1) {
    const float v = values[0];
    summary = {v / 2, v, v + 10, EstimateConfidence::low};
    if (aged) summary.high += 0.1F * v;
    return summary;
  }
  std::sort(values.begin(), values.begin() + n);
  const float median = values[(n - 1) / 2];
  const float spread = std::min(values[n / 2] - values[0], median);
  summary.low = std::max(values[0] - 3, 0.0F);
  summary.center = median;
  summary.high = median + std::max(spread, 3.0F) + 2;
  if (n >= 6 && spread <= std::max(0.15F * median, 5.0F)) {
    summary.confidence = EstimateConfidence::high;
  } else if (n >= 3 && spread <= std::max(0.25F * median, 10.0F)) {
    summary.confidence = EstimateConfidence::medium;
  } else {
    summary.confidence = EstimateConfidence::low;
  }
  if (aged) {
    summary.high += 0.1F * median;
    summary.confidence = lowered(summary.confidence);
  }
  return summary;
}

bool location_usable(const DestinationLocation& location) {
  return std::isfinite(location.latitude) && std::isfinite(location.longitude) &&
         std::fabs(location.latitude) <= 90 && std::fabs(location.longitude) <= 180 &&
         location.radius_km >= 0 && location.radius_km <= 1500 &&
         !(location.latitude == 0 && location.longitude == 0);
}

std::optional<DestinationLocation> locate_destination(const RoutingIndex& index,
                                                      const api_types::IpAddress& destination) {
  return locate_at(index, find_prefix_evidence(index.evidence, destination), destination,
                   index_unix_now(index));
}

RouteEstimate estimate_from_location(const RoutingIndex& index,
                                     const DestinationLocation& location,
                                     std::string_view exit_id) {
  if (!location_usable(location)) return no_estimate();
  const auto point = exit_point(index, exit_id);
  const auto cx = client_to_exit_ms(index, exit_id);
  if (!point || !cx) return no_estimate();
  const LocationModel model =
      location_model(distance_km(location, *point), location.radius_km);
  RouteEstimate estimate;
  estimate.state = kEstimateBounded;
  estimate.center_ms = *cx + model.expected;
  estimate.uses_combined = 1;
  estimate.combined_low_ms = *cx + std::max(model.expected - model.uncertainty, model.floor);
  estimate.combined_high_ms = *cx + model.expected + model.uncertainty;
  estimate.own_low_ms = *cx;
  estimate.own_high_ms = kInf;
  estimate.network_bounded = 0;
  estimate.confidence = EstimateConfidence::low;
  estimate.basis = EstimateBasis::geographic;
  return estimate;
}

void update_destination_evidence(RoutingIndex& index, const api_types::IpAddress& destination,
                                 std::string_view exit_id, float ms, bool probe,
                                 std::uint64_t now) {
  record_exit_sample(index.evidence, destination, exit_id, ms, probe, now);
  const PrefixEvidence* evidence = find_prefix_evidence(index.evidence, destination);
  if (!evidence) return;
  const auto via = evidence->via.find(exit_id);
  if (via == evidence->via.end()) return;
  const auto summary = summarize_sample(via->second, now);
  if (!summary) return;
  const auto location = locate_at(index, evidence, destination, now);
  if (!location) return;
  const auto point = exit_point(index, exit_id);
  if (!point) return;
  const float distance = distance_km(*location, *point);
  const float radius = location->radius_km;
  const LocationModel model = location_model(distance, radius);
  // Faster than light in fibre allows from that position.
  bool contradicted = model.floor > summary->high + 5;
  if (!via->second.response_timing) {
    const float b = model.expected;
    // Far slower than that position explains.
    contradicted = contradicted || summary->low > b + 0.35F * b + 20 + 0.015F * radius + 20;
  }
  if (contradicted) mark_location_contradicted(index.evidence, destination, now);
}

DestinationView view_destination(const RoutingIndex& index,
                                 const api_types::IpAddress& destination) {
  DestinationView view;
  view.now = index_unix_now(index);
  view.evidence = find_prefix_evidence(index.evidence, destination);
  view.location = locate_at(index, view.evidence, destination, view.now);
  if (!view.evidence) return view;
  view.direct_fresh =
      view.evidence->direct && summarize_sample(*view.evidence->direct, view.now).has_value();
  for (const auto& [exit, sample] : view.evidence->via) {
    if (view.via_count == view.via.size()) break;  // a store holds at most twelve
    ViaView& via = view.via[view.via_count++];
    via.exit_id = exit;
    via.sample = &sample;
    via.summary = summarize_sample(sample, view.now);
    via.client_to_exit = client_to_exit_ms(index, exit);
    via.links_begin = index.link_map.lower_bound(
        std::pair<std::string_view, std::string_view>(exit, std::string_view()));
    via.links_end = via.links_begin;
    while (via.links_end != index.link_map.end() && via.links_end->first.first == exit) {
      ++via.links_end;
    }
    if (sample.response_timing && via.summary) {
      view.quickest_reply_high = std::min(view.quickest_reply_high, via.summary->high);
    }
  }
  return view;
}

RouteEstimate estimate_exit_route(const RoutingIndex& index,
                                  const api_types::IpAddress& destination,
                                  std::string_view exit_id) {
  return estimate_exit_route(index, view_destination(index, destination), exit_id);
}

RouteEstimate estimate_exit_route(const RoutingIndex& index, const DestinationView& destination,
                                  std::string_view exit_id) {
  return estimate_exit_route(index, destination, exit_id, client_to_exit_ms(index, exit_id));
}

RouteEstimate estimate_exit_route(const RoutingIndex& index, const DestinationView& destination,
                                  std::string_view exit_id, std::optional<float> cx_found) {
  if (!cx_found) return no_estimate();
  const float cx = *cx_found;
  const RouteEstimate geo = destination.location
                                ? estimate_from_location(index, *destination.location, exit_id)
                                : no_estimate();
  const PrefixEvidence* evidence = destination.evidence;
  if (!evidence) {
    if (geo.state != kEstimateNone) return geo;
    RouteEstimate unbounded;
    unbounded.state = kEstimateUnbounded;
    unbounded.own_low_ms = cx;
    unbounded.own_high_ms = kInf;
    return unbounded;
  }

  float low = 0;
  float high = kInf;
  EstimateBasis basis = EstimateBasis::unknown;
  if (destination.direct_fresh) {
    low = std::fabs(evidence->direct->ms - cx);
    high = evidence->direct->ms + cx;
    basis = EstimateBasis::direct_probe;
  }

  const ViaView* own = nullptr;
  for (std::size_t i = 0; i < destination.via_count; ++i) {
    const ViaView& via = destination.via[i];
    if (via.exit_id == exit_id) {
      own = &via;
      continue;
    }
    float link_low = 0;
    float link_high = 0;
    auto link = std::find_if(via.links_begin, via.links_end,
                             [exit_id](const auto& entry) { return entry.first.second == exit_id; });
    if (link != via.links_end) {
      link_low = link_high = link->second;
    } else if (via.client_to_exit) {
      link_low = std::fabs(cx - *via.client_to_exit);
      link_high = *via.client_to_exit + cx;
    } else {
      continue;
    }
    if (!via.summary) continue;
    const SampleSummary& s = *via.summary;
    const float lb = std::max({s.low - link_high, link_low - s.high, 0.0F});
    const float ub = s.high + link_high;
    if (std::max(low, lb) > std::min(high, ub)) {
      low = lb;  // the bounds disagree: this exit's take over
      high = ub;
    } else {
      low = std::max(low, lb);
      high = std::min(high, ub);
    }
    basis = EstimateBasis::triangulated;
  }

  RouteEstimate result;
  std::optional<float> leg_center;
  const std::optional<SampleSummary> own_summary =
      own ? own->summary : std::optional<SampleSummary>{};
  if (own_summary && !own->sample->response_timing) {
    low = own_summary->low;
    high = own_summary->high;
    basis = EstimateBasis::measured;
    leg_center = own_summary->center;
    result.own_low_ms = cx + own_summary->low;
    result.own_high_ms = cx + own_summary->high;
    result.confidence = own_summary->confidence;
  } else if (own_summary) {
    const float o_high = own_summary->high;
    low = std::max(low, 0.0F);
    if (low > std::min(high, o_high)) {
      low = 0;
      high = o_high;
    } else {
      high = std::min(high, o_high);
    }
    basis = EstimateBasis::passive_reply;
    const float quickest = destination.quickest_reply_high;
    leg_center = std::max(o_high - quickest, o_high / 2);
    result.own_low_ms = cx;
    result.own_high_ms = cx + o_high;
    result.confidence = own_summary->confidence;
  } else {
    result.own_low_ms = cx;
    result.own_high_ms = kInf;
    result.confidence =
        basis != EstimateBasis::unknown ? EstimateConfidence::low : EstimateConfidence::none;
  }
  result.basis = basis;

  const bool combined_in_force = basis == EstimateBasis::direct_probe ||
                                 basis == EstimateBasis::triangulated ||
                                 basis == EstimateBasis::passive_reply;
  result.uses_combined = combined_in_force ? 1 : 0;
  if (combined_in_force) {
    result.combined_low_ms = cx + low;
    result.combined_high_ms = cx + high;
  }

  bool disagrees = false;
  if (basis != EstimateBasis::measured && geo.state != kEstimateNone && geo.uses_combined == 1) {
    disagrees = geo.combined_low_ms > cx + high || cx + low > geo.combined_high_ms;
    if (!disagrees) {
      result.uses_combined = 1;
      result.combined_low_ms = std::max(geo.combined_low_ms, cx + low);
      result.combined_high_ms = std::min(geo.combined_high_ms, cx + high);
      result.network_bounded =
          (cx + high < geo.combined_high_ms || geo.combined_low_ms < cx + low) ? 1 : 0;
      result.confidence = geo.confidence;
      result.basis = geo.basis;
      if (geo.state == kEstimateBounded) {
        result.state = kEstimateBounded;
        result.center_ms =
            std::clamp(geo.center_ms, result.combined_low_ms, result.combined_high_ms);
      } else {
        result.state = kEstimateUnbounded;
      }
      return result;
    }
  }

  if (leg_center) {
    result.state = kEstimateBounded;
    result.center_ms = cx + std::clamp(*leg_center, low, high);
  } else {
    result.state = std::isfinite(high) ? kEstimateBounded : kEstimateUnbounded;
    result.center_ms = cx + (low + high) / 2;
  }
  result.network_bounded = 0;
  if (disagrees) result.confidence = EstimateConfidence::low;
  return result;
}

}  // namespace quorvan::v1_data_plane::routing
