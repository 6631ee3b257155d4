#include "v1_data_plane/routing/destination_plan.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "base/try.hpp"
#include "v1_data_plane/route_sets/route_set_claims.hpp"

namespace quorvan::v1_data_plane::routing {

namespace {

constexpr std::size_t kMaxUdpRelays = 8;

bool valid_weight(float weight) {
  return std::isfinite(weight) && weight > 0;
}

bool has_repeat(const std::vector<std::string>& relays) {
  std::set<std::string_view> seen;
  for (const auto& relay : relays) {
    if (!seen.insert(relay).second) return true;
  }
  return false;
}

}  // namespace

bool link_is_fresh(const api_types::PhysicalRelayLink& link, std::uint64_t now_upper_ms) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t sampled = link.sampled_at > kMax / 1000 ? kMax : link.sampled_at * 1000;
  return sampled <= now_upper_ms && now_upper_ms - sampled <= kLinkFreshnessMs &&
         link.latency_ms.value_or(0) != 0 && link.healthy;
}

base::Result<DestinationPlanInputs> build_udp_routing_inputs(
    RoutingInputs tcp_inputs, const std::vector<api_types::Gen2UdpPath>& udp_paths,
    const std::map<std::string, DestinationTarget, std::less<>>& targets,
    RouteInstant received_at) {
  RoutingInputs udp_inputs = tcp_inputs;
  std::set<std::string, std::less<>> used;
  for (const api_types::Gen2UdpPath& path : udp_paths) {
    if (path.relays.empty()) return base::fail("empty UDP relay path");
    const std::string& exit = path.relays.back();
    const auto target = targets.find(exit);
    if (target == targets.end()) return base::fail("UDP path to an unapproved exit");
    const bool bad = used.contains(exit) || path.client_to_exit_ms == 0 ||
                     path.relays.size() > kMaxUdpRelays || has_repeat(path.relays) ||
                     !std::all_of(path.relays.begin(), path.relays.end(),
                                  [](const std::string& r) { return is_relay_id(r); });
    if (bad) return base::fail("invalid UDP relay path");
    used.insert(exit);
    const DestinationTarget& t = target->second;
    if (!t.udp_route_id) continue;
    if (t.manual_relay_path && *t.manual_relay_path != path.relays) {
      return base::fail("manual UDP path changed");
    }
    if (t.udp_entry_suppressed) continue;
    const auto weight = static_cast<float>(path.client_to_exit_ms);
    auto entry = std::find_if(udp_inputs.exits.begin(), udp_inputs.exits.end(),
                              [&](const ExitEntry& e) { return e.exit_id == exit; });
    if (entry != udp_inputs.exits.end()) {
      entry->client_to_exit_ms = weight;
    } else {
      udp_inputs.exits.push_back(ExitEntry{exit, *t.udp_route_id, weight});
    }
  }
  for (const auto& [exit, target] : targets) {
    if (target.udp_route_id && target.manual_relay_path && !used.contains(exit)) {
      return base::fail("manual UDP plan unavailable");
    }
  }
  return DestinationPlanInputs{std::move(tcp_inputs), std::move(udp_inputs), received_at};
}

base::Result<std::shared_ptr<DestinationPlan>> build_destination_plan(
    std::string slug, RoutingInputs tcp_inputs, std::vector<DestinationTarget> targets,
    RouteInstant received_at, const std::vector<api_types::Gen2UdpPath>& udp_paths) {
  const std::size_t n = targets.size();
  const std::size_t m = tcp_inputs.exits.size();
  if (n < 1 || n > kMaxDestinationTargets || m < 1 || m > n) {
    return base::fail("destination target capacity");
  }
  auto plan = std::make_shared<DestinationPlan>();
  std::set<std::array<std::uint8_t, 16>> physical;
  for (DestinationTarget& target : targets) {
    if (!physical.insert(target.physical_exit_id).second ||
        plan->targets.contains(target.exit_relay_id)) {
      return base::fail("ambiguous destination target");
    }
    std::string key = target.exit_relay_id;
    plan->targets.emplace(std::move(key), std::move(target));
  }
  std::set<std::string_view> named;
  for (const ExitEntry& entry : tcp_inputs.exits) named.insert(entry.exit_id);
  if (named.size() != m) return base::fail("invalid destination candidate");
  for (const ExitEntry& entry : tcp_inputs.exits) {
    if (!plan->targets.contains(entry.exit_id) || !valid_weight(entry.client_to_exit_ms)) {
      return base::fail("invalid destination candidate");
    }
  }
  auto inputs = build_udp_routing_inputs(std::move(tcp_inputs), udp_paths, plan->targets,
                                         received_at);
  QUORVAN_TRY(inputs);
  plan->slug = std::move(slug);
  plan->evidence = std::make_shared<LockedEvidence>();
  plan->inputs = std::move(inputs).value();
  return plan;
}

base::Status apply_destination_update(DestinationPlan& plan,
                                      const api_types::Gen2DestinationPlan& update,
                                      RouteInstant received_at, std::uint64_t now_upper_ms) {
  if (update.slug != plan.slug || update.candidates.empty() ||
      update.candidates.size() > kMaxDestinationTargets ||
      update.links.size() > kMaxDestinationLinks) {
    return base::fail("destination update bounds");
  }
  RoutingInputs tcp_inputs;
  std::set<std::string, std::less<>> seen;
  for (const api_types::Gen2InitialRouteChoice& candidate : update.candidates) {
    const auto target = plan.targets.find(candidate.exit_relay_id);
    if (target == plan.targets.end()) return base::fail("unapproved destination update");
    if (candidate.slug != plan.slug || !seen.insert(candidate.exit_relay_id).second) {
      return base::fail("destination update mapping mismatch");
    }
    const auto measured = api_types::parse_ip_address(candidate.measured_ip);
    if (!measured) return base::fail("invalid IP address syntax");
    const DestinationTarget& t = target->second;
    if (*measured != t.ingress.ip || candidate.estimated_client_to_exit_ms == 0 ||
        candidate.logical_route_id.find('-') != std::string::npos ||
        (t.udp_route_id && candidate.logical_route_id != *t.udp_route_id)) {
      return base::fail("destination update mapping mismatch");
    }
    tcp_inputs.exits.push_back(ExitEntry{candidate.exit_relay_id, candidate.logical_route_id,
                                         static_cast<float>(candidate.estimated_client_to_exit_ms)});
  }
  for (const api_types::PhysicalRelayLink& link : update.links) {
    if (!seen.contains(link.from_relay_id) || !seen.contains(link.to_relay_id) ||
        link.from_relay_id == link.to_relay_id) {
      return base::fail("destination update link mismatch");
    }
    if (link_is_fresh(link, now_upper_ms)) {
      tcp_inputs.links.push_back(LinkEntry{link.from_relay_id, link.to_relay_id,
                                           static_cast<float>(*link.latency_ms)});
    }
  }
  auto inputs =
      build_udp_routing_inputs(std::move(tcp_inputs), update.udp_paths, plan.targets, received_at);
  QUORVAN_TRY(inputs);
  std::unique_lock guard(plan.inputs_lock);
  plan.inputs = std::move(inputs).value();
  return {};
}

}  // namespace quorvan::v1_data_plane::routing
