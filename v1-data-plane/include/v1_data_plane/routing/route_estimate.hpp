#pragma once

// Bounds on the latency of the whole path client -> exit -> destination, from the exit's own
// measurements, a direct measurement, other exits' measurements carried over by the triangle
// inequality, and the destination's indexed location. Estimates are computed on demand, never
// stored; only evidence and the location contradiction time change state.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "v1_data_plane/routing/routing_index.hpp"
#include "v1_data_plane/routing/routing_texts.hpp"

namespace quorvan::v1_data_plane::routing {

struct SampleSummary {
  float low = 0;
  float center = 0;
  float high = 0;
  EstimateConfidence confidence = EstimateConfidence::none;
  friend bool operator==(const SampleSummary&, const SampleSummary&) = default;
};

inline constexpr std::uint32_t kEstimateUnbounded = 0;
inline constexpr std::uint32_t kEstimateBounded = 1;
inline constexpr std::uint32_t kEstimateNone = 2;

struct RouteEstimate {
  std::uint32_t state = kEstimateNone;
  float center_ms = 0;
  std::uint32_t uses_combined = 0;
  float combined_low_ms = 0;
  float combined_high_ms = 0;
  float own_low_ms = 0;
  float own_high_ms = 0;
  std::uint8_t network_bounded = 0;
  EstimateConfidence confidence = EstimateConfidence::none;
  EstimateBasis basis = EstimateBasis::unknown;

  // The pair of bounds in force.
  float selected_low() const { return uses_combined != 0 ? combined_low_ms : own_low_ms; }
  float selected_high() const { return uses_combined != 0 ? combined_high_ms : own_high_ms; }
};

std::optional<SampleSummary> summarize_sample(const Sample& sample, std::uint64_t now);

// Latitude and longitude finite and in range, not both 0, radius 0 to 1500 km.
bool location_usable(const DestinationLocation& location);
std::optional<DestinationLocation> locate_destination(const RoutingIndex& index,
                                                      const api_types::IpAddress& destination);
RouteEstimate estimate_from_location(const RoutingIndex& index,
                                     const DestinationLocation& location,
                                     std::string_view exit_id);

void update_destination_evidence(RoutingIndex& index, const api_types::IpAddress& destination,
                                 std::string_view exit_id, float ms, bool probe,
                                 std::uint64_t now);

RouteEstimate estimate_exit_route(const RoutingIndex& index,
                                  const api_types::IpAddress& destination,
                                  std::string_view exit_id);

// What every estimate for one destination reads, looked up once so that ranking many exits
// costs one evidence lookup and one location lookup.
// The summaries of the destination's samples are taken once here, in fixed storage.
struct ViaView {
  std::string_view exit_id;
  const Sample* sample = nullptr;
  std::optional<SampleSummary> summary;
  std::optional<float> client_to_exit;  // of the via exit
  // The links that start at the via exit: one contiguous run of the ordered link map.
  LinkMap::const_iterator links_begin;
  LinkMap::const_iterator links_end;
};
struct DestinationView {
  const PrefixEvidence* evidence = nullptr;
  std::optional<DestinationLocation> location;
  std::uint64_t now = 0;  // Unix seconds
  bool direct_fresh = false;
  std::array<ViaView, kMaxViaSamples> via{};
  std::size_t via_count = 0;
  float quickest_reply_high = 20;  // min(20, smallest reply-timing summary high)
};
DestinationView view_destination(const RoutingIndex& index,
                                 const api_types::IpAddress& destination);
RouteEstimate estimate_exit_route(const RoutingIndex& index, const DestinationView& destination,
                                  std::string_view exit_id);
// The same with the exit's client-to-exit latency already looked up.
RouteEstimate estimate_exit_route(const RoutingIndex& index, const DestinationView& destination,
                                  std::string_view exit_id, std::optional<float> client_to_exit);

// The current Unix time of the index's clock; before 1970 counts as 0.
std::uint64_t index_unix_now(const RoutingIndex& index);

}  // namespace quorvan::v1_data_plane::routing
