/*
 * Answers routing queries from one fixed key, whatever the destination, region sets or instant
 * passed in. That key is the only state and no method changes it after construction, so answers do
 * not depend on the order of calls.
 */
#pragma once

// Routing whose only exit takes every destination: for tests of what the development route does
// with a chosen exit, not of the choice.

#include <memory>
#include <string>

#include "v1_data_plane/route_sets/route_set.hpp"

namespace quorvan::v1_client_service::testing_support {

namespace dp = v1_data_plane;

class OneExit final : public dp::RouteRouting {
 public:
  explicit OneExit(std::string key) : key_(std::move(key)) {}
  bool region_allowed(std::string_view) const override { return true; }
  bool is_automatic() const override { return true; }
  // The same key that choose_route returns, so the default and the choice cannot disagree; it is
  // never nullopt.
  std::optional<std::string> default_exit_region() const override { return key_; }
  std::optional<std::string> region_alias(std::string_view) const override { return std::nullopt; }
  bool routes_by_exit_relay() const override { return false; }
  bool needs_direct_probe(const api_types::IpAddress&, std::uint64_t) const override {
    return false;
  }
  // Neither set is read, so a null pointer is fine and a key listed in either set is still
  // returned. With OneExit("a"), block_region("a") followed by this call still yields "a".
  std::optional<dp::RouteChoice> choose_route(const api_types::IpAddress&,
                                              const std::set<std::string>&,
                                              const std::set<std::string>*, dp::RouteInstant,
                                              float) override {
    return dp::RouteChoice{key_, {}, 5};
  }
  // The estimate is value-initialised even when the region asked about is the held key.
  dp::RouteEstimate choice_for_region(const api_types::IpAddress&,
                                      std::string_view) const override {
    return {};
  }
  // Empty whatever count is asked for, so no region is named for preparing.
  std::vector<std::string> choose_prepare_regions(const std::set<std::string>&, std::size_t,
                                                  dp::RouteInstant) override {
    return {};
  }
  bool may_prewarm_region(std::string_view, dp::RouteInstant) const override { return false; }
  void block_region(std::string_view, dp::RouteInstant) override {}
  void unblock_region(std::string_view) override {}
  void record_region_path_sample(std::string_view, std::optional<double>) override {}
  void update_destination_evidence(const api_types::IpAddress&, std::string_view, float,
                                   std::uint8_t, std::uint64_t) override {}
  void record_direct_measurement(const api_types::IpAddress&, double, std::uint64_t) override {}
  void prune_routing_evidence(std::uint64_t) override {}
  dp::LocationStatus location_status() const override { return {}; }
  // A new store on each call: evidence passed to the update and record methods is dropped and
  // never appears here.
  dp::EvidenceStore snapshot_evidence() const override { return dp::new_evidence_store(); }

 private:
  std::string key_;
};

}  // namespace quorvan::v1_client_service::testing_support
