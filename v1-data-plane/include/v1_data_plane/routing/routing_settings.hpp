#pragma once

// The routing settings of a route set: its routing index answering the route set's questions.
// Region keys are the index's exit ids; the region alias map is the index's region map.

#include <memory>
#include <string_view>

#include "v1_data_plane/route_sets/route_set_types.hpp"
#include "v1_data_plane/routing/route_estimate.hpp"
#include "v1_data_plane/routing/routing_index.hpp"

namespace quorvan::v1_data_plane {

class RoutingSettings final : public RouteRouting {
 public:
  explicit RoutingSettings(routing::RoutingIndex index) : index_(std::move(index)) {}

  routing::RoutingIndex& index() { return index_; }
  const routing::RoutingIndex& index() const { return index_; }

  bool region_allowed(std::string_view region_key) const override;
  bool is_automatic() const override;
  std::optional<std::string> default_exit_region() const override;
  std::optional<std::string> region_alias(std::string_view region_key) const override;
  bool routes_by_exit_relay() const override;
  bool needs_direct_probe(const api_types::IpAddress& destination,
                          std::uint64_t unix_seconds) const override;
  std::optional<RouteChoice> choose_route(const api_types::IpAddress& destination,
                                          const std::set<std::string>& ready_keys,
                                          const std::set<std::string>* allowed, RouteInstant now,
                                          float factor) override;
  RouteEstimate choice_for_region(const api_types::IpAddress& destination,
                                  std::string_view region_key) const override;
  std::vector<std::string> choose_prepare_regions(const std::set<std::string>& existing,
                                                  std::size_t count, RouteInstant now) override;
  bool may_prewarm_region(std::string_view region_key, RouteInstant now) const override;
  void block_region(std::string_view region_key, RouteInstant until) override;
  void unblock_region(std::string_view region_key) override;
  void record_region_path_sample(std::string_view region_key,
                                 std::optional<double> rtt_ms) override;
  void update_destination_evidence(const api_types::IpAddress& destination,
                                   std::string_view region_key, float exit_leg_ms,
                                   std::uint8_t kind, std::uint64_t unix_seconds) override;
  void record_direct_measurement(const api_types::IpAddress& destination, double rtt_ms,
                                 std::uint64_t unix_seconds) override;
  void prune_routing_evidence(std::uint64_t unix_seconds) override;
  LocationStatus location_status() const override;
  EvidenceStore snapshot_evidence() const override;

 private:
  routing::RoutingIndex index_;
};

// The estimate part of a route choice: bounds in force rounded to whole milliseconds (an
// infinite or absent bound is left out), basis and confidence as their words.
RouteEstimate route_choice_estimate(const routing::RouteEstimate& estimate);

// Rebuilds the settings in place from new preferences and exit candidates: evidence, measured
// latencies, blocks and the location index stay. Only settings built here carry an index; any
// other implementation is left as it is.
void rebuild_routing_settings(RouteRouting& routing, routing::RoutingPreferences preferences,
                              routing::RoutingInputs inputs);

// Settings whose only exit region is `region_key`, without preferences or evidence.
std::unique_ptr<RouteRouting> routing_index_for_region(std::string_view region_key);

}  // namespace quorvan::v1_data_plane
