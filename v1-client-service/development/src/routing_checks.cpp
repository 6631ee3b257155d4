/*
 * Judges a client's routing configuration and turns an accepted one into the policy and the
 * routing index of a route set. The start check and the update check both validate the shape
 * first, so their comparisons work on well-formed ids. The functions that derive and build from a
 * configuration do not validate it, so a check has to come before them. Without a configuration
 * they yield the default policy and an index for a single region. The ping stands apart: it
 * filters the destination, then hands the blocking echo to the pool and awaits the result.
 */
#include "routing_checks.hpp"

#include <algorithm>
#include <cmath>
#include <random>
#include <string_view>
#include <unordered_set>

#include "api_types/net_address.hpp"
#include "base/async_wait.hpp"
#include "base/channel.hpp"
#include "base/run_blocking.hpp"
#include "platform/network/icmp_echo.hpp"
#include "v1_client_service/location_index.hpp"
#include "v1_data_plane/routing/routing_settings.hpp"

namespace quorvan::v1_client_service {

namespace {

// Empty text fails, so callers that allow a missing id must test for that before they get here.
bool in_class(std::string_view text, std::size_t max, bool (*allowed)(char)) {
  return !text.empty() && text.size() <= max && std::all_of(text.begin(), text.end(), allowed);
}

bool lower_or_digit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// No '-' is allowed, which is why the start check can cut the region off a logical route at the
// first '-'.
bool is_region_id(std::string_view text) {
  return in_class(text, 32, lower_or_digit);
}

bool is_relay_id(std::string_view text) {
  return in_class(text, 64, [](char c) { return lower_or_digit(c) || c == '_' || c == '-'; });
}

bool is_route_set_id(std::string_view text) {
  return in_class(text, 64,
                  [](char c) { return lower_or_digit(c) || (c >= 'A' && c <= 'Z') || c == '-'; });
}

// Hashes under a key drawn once per process, so inputs cannot be chosen to collide.
struct SeededHash {
  std::size_t operator()(const std::string& text) const {
    // Shared by all instances, because equal strings must hash alike in every copy of the hasher.
    // It is initialised exactly once, even when several threads arrive together.
    static const std::string seed = [] {
      std::random_device random;
      std::string bytes(16, '\0');
      for (char& c : bytes) c = static_cast<char>(random());
      return bytes;
    }();
    return std::hash<std::string>{}(seed + text);
  }
};

// Without physical exits only the region id of a candidate is checked, and several candidates may
// name the same region. With them, the path must end at the exit relay and a relay may be the exit
// of one candidate only.
bool candidates_valid(const V1RoutingConfig& config) {
  std::unordered_set<std::string, SeededHash> exit_relays;
  for (const V1ExitCandidate& c : config.candidates) {
    if (!is_region_id(c.exit_region_id)) return false;
    if (!config.physical_exits) continue;
    // The order matters: back() needs the empty test before it, and the insert comes last so that
    // it both records the relay and detects a repeat. A path {a, b} with exit b passes once; a
    // second candidate with exit b fails.
    if (!is_relay_id(c.exit_relay_id) || c.physical_path.empty() ||
        c.physical_path.back() != c.exit_relay_id || !exit_relays.insert(c.exit_relay_id).second) {
      return false;
    }
  }
  for (const V1RegionLink& link : config.links) {
    // Links name the same kind of end that build_v1_routing_index uses as the exit key: relays by
    // physical exits, regions otherwise. Whether an end is among the candidates is not checked.
    auto endpoint_ok = config.physical_exits ? is_relay_id : is_region_id;
    if (!endpoint_ok(link.a) || !endpoint_ok(link.b)) return false;
    // NaN would slip through both range comparisons, so finiteness is tested first. 0 is accepted,
    // 2000 is not.
    if (!std::isfinite(link.rtt_ms) || link.rtt_ms < 0 || link.rtt_ms >= 2000) return false;
  }
  return true;
}

// An absent optional id is fine, but one that is present and empty is refused. Each exclusion list
// holds up to 32 ids.
bool preferences_valid(const V1RoutingPreferences& p) {
  if (p.excluded_exit_region_ids.size() > 32 ||
      !std::all_of(p.excluded_exit_region_ids.begin(), p.excluded_exit_region_ids.end(),
                   [](const std::string& id) { return is_region_id(id); })) {
    return false;
  }
  if (p.preferred_exit_region_id && !is_region_id(*p.preferred_exit_region_id)) return false;
  if (p.pinned_exit_region_id && !is_region_id(*p.pinned_exit_region_id)) return false;
  if (p.preferred_ingress_relay_id && !is_relay_id(*p.preferred_ingress_relay_id)) return false;
  return p.excluded_relay_ids.size() <= 32 &&
         std::all_of(p.excluded_relay_ids.begin(), p.excluded_relay_ids.end(),
                     [](const std::string& id) { return is_relay_id(id); });
}

}  // namespace

// An empty default exit and an empty candidate list both pass here; the start check is stricter
// about the list.
base::Status validate_routing_config(const V1RoutingConfig& config) {
  if (!is_route_set_id(config.route_set_id)) return base::fail("invalid route set");
  if (!config.default_exit_region_id.empty() && !is_region_id(config.default_exit_region_id)) {
    return base::fail("invalid routing default exit");
  }
  // Bounds the lists before candidates_valid walks them.
  if (config.candidates.size() > 64 || config.links.size() > 2016) {
    return base::fail("too many routing candidates");
  }
  if (!candidates_valid(config)) return base::fail("invalid routing candidates");
  if (config.max_exit_groups > 16) return base::fail("invalid routing group limit");
  if (!preferences_valid(config.preferences)) return base::fail("invalid exit preferences");
  return {};
}

// An update may bring new candidates, links and preferences, but must keep the route set and its
// default exit. With no current route set, every update is refused.
base::Status check_routing_update(const V1RoutingConfig& config,
                                  const std::optional<std::string>& current_route_set_id,
                                  const std::string& current_default_exit) {
  if (auto valid = validate_routing_config(config); !valid) return valid;
  if (current_route_set_id && *current_route_set_id == config.route_set_id) {
    if (current_default_exit != config.default_exit_region_id) {
      return base::fail("routing update changes the default exit");
    }
    return {};
  }
  return base::fail("routing update is for another route set");
}

base::Status check_routing_config_for_start(const V1RoutingConfig& config,
                                            const api_types::V1RouteClaims& claims) {
  if (auto valid = validate_routing_config(config); !valid) return valid;
  // Takes the text before the first '-': "abc-1" gives "abc". Without a '-', find returns npos and
  // the whole route is the region.
  const std::string offered_region = claims.logical_route.substr(0, claims.logical_route.find('-'));
  if (!config.default_exit_region_id.empty() && config.default_exit_region_id != offered_region) {
    return base::fail("routing default exit differs from the start offer");
  }
  if (config.candidates.empty()) return base::fail("invalid routing candidates");
  // The offer has to be among the candidates. By physical exits a matching region is not enough:
  // the candidate's relay must also be the last hop of the claimed path, so an empty path matches
  // nothing.
  const bool offered = std::any_of(
      config.candidates.begin(), config.candidates.end(), [&](const V1ExitCandidate& c) {
        if (c.exit_region_id != offered_region) return false;
        return !config.physical_exits ||
               (!claims.path.empty() && c.exit_relay_id == claims.path.back());
      });
  if (!offered) return base::fail("invalid routing candidates");
  const auto& pinned = config.preferences.pinned_exit_region_id;
  if (pinned && *pinned != offered_region) {
    return base::fail("pinned exit differs from the start offer");
  }
  const auto& excluded = config.preferences.excluded_exit_region_ids;
  // The exclusion of the offered region is tested only when the configuration names a default
  // exit.
  if (!config.default_exit_region_id.empty() &&
      std::find(excluded.begin(), excluded.end(), offered_region) != excluded.end()) {
    return base::fail("invalid exit preferences");
  }
  return {};
}

IngressPreferences ingress_preferences_of(const V1RoutingConfig& config) {
  return {config.preferences.excluded_relay_ids, config.preferences.preferred_ingress_relay_id};
}

ExitPreferences exit_preferences_of(const V1RoutingConfig& config) {
  const V1RoutingPreferences& p = config.preferences;
  // Filled by position: pinned and preferred have the same type, so swapping them would still
  // compile.
  return {p.excluded_exit_region_ids, p.pinned_exit_region_id, p.preferred_exit_region_id,
          static_cast<std::uint8_t>(p.game_wide_exit ? 2 : 0)};
}

RoutingTable routing_table_of(const V1RoutingConfig& config) {
  RoutingTable table;
  table.default_exit_region_id = config.default_exit_region_id;
  table.candidates = config.candidates;
  table.links = config.links;
  return table;
}

// Without a configuration the struct's defaults stand: one exit group, no direct probes, standby
// on.
RouteSetPolicy derive_route_set_policy(const std::optional<V1RoutingConfig>& config,
                                       bool direct_probes_allowed) {
  RouteSetPolicy policy;
  if (!config) return policy;
  policy.route_set_id = config->route_set_id;
  const std::uint32_t groups = config->max_exit_groups;
  // From two groups up, the limit is one less than the configured number: 0 gives 5, 1 and 2 give
  // 1, 3 gives 2, 16 gives 15.
  policy.exit_group_limit = groups >= 2 ? groups - 1 : groups == 1 ? 1 : 5;
  policy.fixed_count = 3;
  // By physical exits one more is taken off, with a floor of 1 and a cap of 6: an exit limit of 15
  // gives 6, 5 gives 4, and 1 stays 1 where the subtraction would leave 0.
  policy.physical_group_limit =
      config->physical_exits
          ? std::min<std::uint32_t>(policy.exit_group_limit == 1 ? 1 : policy.exit_group_limit - 1,
                                    6)
          : 5;
  policy.direct_probes = config->preferences.direct_probes && direct_probes_allowed;
  policy.standby = config->preferences.standby;
  policy.exit_scope = exit_preferences_of(*config).exit_scope;
  return policy;
}

std::unique_ptr<v1_data_plane::RouteRouting> build_v1_routing_index(
    const std::optional<V1RoutingConfig>& config, const std::string& fallback_region,
    const EvidenceStore& evidence) {
  if (!config) return v1_data_plane::routing_index_for_region(fallback_region);
  namespace routing = v1_data_plane::routing;
  const RoutingTable table = routing_table_of(*config);
  routing::RoutingInputs inputs;
  inputs.default_exit = table.default_exit_region_id;
  for (const RouteCandidate& candidate : table.candidates) {
    // By physical exits the relay is the exit and its region the alias; otherwise the region is
    // the exit itself.
    const bool by_relay = config->physical_exits;
    inputs.exits.push_back(
        routing::ExitEntry{by_relay ? candidate.exit_relay_id : candidate.exit_region_id,
                           by_relay ? candidate.exit_region_id : std::string(),
                           static_cast<float>(candidate.estimated_client_to_exit_ms)});
  }
  for (const RouteLink& link : table.links) {
    inputs.links.push_back(routing::LinkEntry{link.a, link.b, link.rtt_ms});
  }
  // A copy, so the moves below leave the configuration untouched.
  ExitPreferences exits = exit_preferences_of(*config);
  routing::RoutingPreferences preferences{std::move(exits.excluded_exit_region_ids),
                                          std::move(exits.pinned_exit_region_id),
                                          std::move(exits.preferred_exit_region_id)};
  auto settings = std::make_unique<v1_data_plane::RoutingSettings>(
      routing::build_routing_index(std::move(inputs), std::move(preferences), evidence));
  const LocationIndexState& location = embedded_location_index();
  // Needs the finished index, so it follows the build.
  routing::set_location_index(settings->index(), location.index, location.status_line);
  return settings;
}

V1DestinationPing::V1DestinationPing(base::BlockingSpawner blocking)
    : V1DestinationPing(std::move(blocking), &platform::icmp_echo_once) {}

// The awaitable starts suspended, so the destination is taken by value; this object must still
// exist when the ping is awaited.
boost::asio::awaitable<std::optional<std::uint32_t>> V1DestinationPing::ping(
    std::chrono::milliseconds limit, std::string destination) const {
  const auto ip = api_types::parse_ip_address(destination);
  if (!ip || ip->v6) co_return std::nullopt;
  const std::array<std::uint8_t, 4> a = ip->ipv4_octets();
  // The masks cover ranges: 172.20.x.x is refused because 20 & 0xF0 is 16, while 172.32.x.x gives
  // 32 and passes. A first octet from 224 to 239 is refused as multicast.
  const bool special = a[0] == 10 || a[0] == 127 || (a[0] == 172 && (a[1] & 0xF0) == 16) ||
                       (a[0] == 192 && a[1] == 168) || (a[0] == 169 && a[1] == 254) ||
                       (a[0] & 0xF0) == 224 || a == std::array<std::uint8_t, 4>{0, 0, 0, 0} ||
                       a == std::array<std::uint8_t, 4>{255, 255, 255, 255};
  if (special) co_return std::nullopt;

  using Echoed = std::optional<std::uint32_t>;
  // Captures copies and not this, so the job depends on neither the coroutine nor the object once
  // it is queued.
  auto job = [echo = echo_, a, limit] {
    Echoed echoed;
    try {
      echoed = echo(a, limit);
    } catch (...) {
      echoed.reset();  // a failed echo yields nothing
    }
    return echoed;
  };
  // A job the pool refuses or drops yields nothing as well.
  auto echoing = base::run_blocking(blocking_, std::move(job));
  auto taken = co_await std::move(echoing);
  // The outer optional is empty when the pool gave no result, the inner one when the echo had
  // none; callers see no difference.
  co_return taken ? *taken : std::nullopt;
}

}  // namespace quorvan::v1_client_service
