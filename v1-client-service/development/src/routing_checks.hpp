#pragma once

// The development route service's judgement of a client's routing configuration: its shape,
// whether it fits the start it accompanies or the running route set it updates, and the inputs
// an accepted one gives the route set. Also the direct destination ping of the route task.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api_types/backend/route_claims.hpp"
#include "api_types/pipe/routing_config.hpp"
#include "base/blocking_spawner.hpp"
#include "base/result.hpp"
#include "v1_client_service/route_records.hpp"
#include "v1_data_plane/route_sets/route_set_types.hpp"

namespace quorvan::v1_client_service {

using api_types::V1ExitCandidate;
using api_types::V1RegionLink;
using api_types::V1RoutingConfig;
using api_types::V1RoutingPreferences;

struct ExitPreferences {
  std::vector<std::string> excluded_exit_region_ids;
  std::optional<std::string> pinned_exit_region_id;
  std::optional<std::string> preferred_exit_region_id;
  std::uint8_t exit_scope = 0;  // 2: game-wide exit

  friend bool operator==(const ExitPreferences&, const ExitPreferences&) = default;
};

struct IngressPreferences {
  std::vector<std::string> excluded_relay_ids;
  std::optional<std::string> preferred_ingress_relay_id;

  friend bool operator==(const IngressPreferences&, const IngressPreferences&) = default;
};

struct RouteSetPolicy {
  std::optional<std::string> route_set_id;
  std::chrono::milliseconds first_timing{3000};
  std::chrono::milliseconds second_timing{60000};
  std::chrono::milliseconds third_timing{120};
  std::chrono::milliseconds fourth_timing{300000};
  std::chrono::milliseconds fifth_timing{300000};
  std::chrono::milliseconds sixth_timing{900000};
  std::uint32_t exit_group_limit = 1;
  std::uint32_t fixed_count = 0;
  std::uint32_t physical_group_limit = 0;
  bool direct_probes = false;
  bool standby = true;
  std::uint8_t exit_scope = 0;

  friend bool operator==(const RouteSetPolicy&, const RouteSetPolicy&) = default;
};

// The route set's routing table: the accepted configuration's candidate and link records.
using RouteCandidate = V1ExitCandidate;
using RouteLink = V1RegionLink;
struct RoutingTable {
  std::string default_exit_region_id;
  std::vector<RouteCandidate> candidates;
  std::vector<RouteLink> links;

  friend bool operator==(const RoutingTable&, const RoutingTable&) = default;
};

base::Status validate_routing_config(const V1RoutingConfig& config);
base::Status check_routing_update(const V1RoutingConfig& config,
                                  const std::optional<std::string>& current_route_set_id,
                                  const std::string& current_default_exit);
base::Status check_routing_config_for_start(const V1RoutingConfig& config,
                                            const api_types::V1RouteClaims& claims);

IngressPreferences ingress_preferences_of(const V1RoutingConfig& config);
ExitPreferences exit_preferences_of(const V1RoutingConfig& config);
RoutingTable routing_table_of(const V1RoutingConfig& config);
RouteSetPolicy derive_route_set_policy(const std::optional<V1RoutingConfig>& config,
                                       bool direct_probes_allowed);

// The route set's routing settings. With a configuration: its candidates as exits (keyed by exit
// relay when the configuration routes by physical exits, by exit region otherwise), its links,
// its exit preferences and the evidence, with the process-wide destination-location index.
// Without one: the single exit region `fallback_region`, and the evidence is not used.
std::unique_ptr<v1_data_plane::RouteRouting> build_v1_routing_index(
    const std::optional<V1RoutingConfig>& config, const std::string& fallback_region,
    const EvidenceStore& evidence);

// Direct round-trip measurement of a destination; private, special and IPv6 destinations are
// never pinged. The echo blocks for up to its limit, so it runs on the blocking pool.
class V1DestinationPing {
 public:
  using Echo = std::function<std::optional<std::uint32_t>(std::array<std::uint8_t, 4>,
                                                          std::chrono::milliseconds)>;
  // One ICMP echo through the platform.
  explicit V1DestinationPing(base::BlockingSpawner blocking);
  V1DestinationPing(base::BlockingSpawner blocking, Echo echo)
      : blocking_(std::move(blocking)), echo_(std::move(echo)) {}

  // `destination` is an IPv4 or IPv6 address text. Nothing when the destination is not pinged,
  // the echo fails, or the pool takes no more work.
  boost::asio::awaitable<std::optional<std::uint32_t>> ping(std::chrono::milliseconds limit,
                                                            std::string destination) const;

 private:
  base::BlockingSpawner blocking_;
  Echo echo_;
};

}  // namespace quorvan::v1_client_service
