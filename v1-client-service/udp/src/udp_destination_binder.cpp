#include "v1_client_service/udp_destination_binder.hpp"

#include <algorithm>
#include <atomic>

#include "v1_client_service/udp_exit_selection.hpp"

namespace quorvan::v1_client_service {

namespace routing = v1_data_plane::routing;

DestinationBinding RouteSelectionBinder::bind_destination_exit(
    std::uint8_t protocol, std::uint64_t owner_a, std::uint64_t owner_b,
    const api_types::SocketAddress& remote, bool allow_new) {
  DestinationBinding binding;
  auto exit =
      routing::choose_router_exit(*router_, protocol, {owner_a, owner_b}, remote, allow_new);
  if (exit) {
    binding.exit_key = std::move(exit).value();
    return binding;
  }
  binding.error = exit.error().message;
  if (binding.error == kNoEligibleExit) binding.kind = RouteSelectionKind::NoEligibleExit;
  return binding;
}

namespace {

std::shared_ptr<routing::RouteSelectionRouter> selection_for(
    std::shared_ptr<routing::DestinationPlan> plan) {
  auto router = std::make_shared<routing::RouteSelectionRouter>();
  router->state = routing::route_selection_for_plan(*plan);
  router->plan = std::move(plan);
  return router;
}

// Two routers' captures are never taken for one another: each link is numbered.
UdpRouteIdentity next_route_identity(const routing::DestinationPlan* plan) {
  static std::atomic<std::uint64_t> links{0};
  const auto number = ++links;
  UdpRouteIdentity identity{};
  for (std::size_t i = 0; i < 8; ++i) identity[i] = static_cast<std::uint8_t>(number >> (8 * i));
  if (plan) {
    std::copy_n(plan->slug.begin(), std::min(plan->slug.size(), identity.size() - 8),
                identity.begin() + 8);
  }
  return identity;
}

}  // namespace

std::shared_ptr<DestinationBinder> route_selection_binder(
    std::shared_ptr<routing::DestinationPlan> plan) {
  if (!plan) return nullptr;
  return std::make_shared<RouteSelectionBinder>(selection_for(std::move(plan)));
}

std::shared_ptr<GameRouterLink> game_router_link(std::shared_ptr<routing::DestinationPlan> plan) {
  auto link = std::make_shared<GameRouterLink>();
  link->route_identity = next_route_identity(plan.get());
  if (!plan) {
    link->endpoint_marks = std::make_shared<UdpExitEndpointMarks>();
    return link;
  }
  link->selection = selection_for(plan);
  link->tcp_selections.push_back(link->selection);
  link->endpoint_marks = std::make_shared<UdpExitEndpointMarks>(link->selection);
  link->binder = std::make_shared<RouteSelectionBinder>(link->selection);
  link->source = std::move(plan);
  refresh_bound_udp_plan(*link);
  return link;
}

std::shared_ptr<GameRouterLink> game_router_link(
    const std::vector<std::shared_ptr<routing::DestinationPlan>>& plans) {
  auto link = game_router_link(plans.empty() ? nullptr : plans.front());
  for (std::size_t i = 1; i < plans.size(); ++i) {
    if (plans[i]) link->tcp_selections.push_back(selection_for(plans[i]));
  }
  return link;
}

std::shared_ptr<routing::RouteSelectionRouter> tcp_route_selection(const GameRouterLink& link,
                                                                   bool v6) {
  for (const auto& selection : link.tcp_selections) {
    const auto& targets = selection->plan->targets;
    if (std::any_of(targets.begin(), targets.end(),
                    [v6](const auto& entry) { return entry.second.ingress.ip.v6 == v6; })) {
      return selection;
    }
  }
  return nullptr;
}

void refresh_bound_udp_plan(GameRouterLink& link) {
  if (!link.source) return;
  const auto& source = *link.source;
  std::shared_lock inputs(source.inputs_lock);
  {
    std::shared_lock bound(link.plan->lock);
    if (!link.plan->exits.empty() && link.plan->measured_at == source.inputs.received_at) return;
  }
  std::map<std::string, UdpPlanExit> exits;
  for (const auto& entry_pair : source.targets) {
    const auto& key = entry_pair.first;
    const auto& target = entry_pair.second;
    UdpPlanExit exit{key, target.physical_exit_id, std::nullopt};
    const auto& carried = source.inputs.udp_inputs.exits;
    if (target.udp_route_id &&
        std::any_of(carried.begin(), carried.end(),
                    [&](const routing::ExitEntry& entry) { return entry.exit_id == key; })) {
      exit.udp_relay_path = target.udp_route_id;
    }
    exits.emplace(key, std::move(exit));
  }
  std::unique_lock bound(link.plan->lock);
  link.plan->exits = std::move(exits);
  link.plan->measured_at = source.inputs.received_at;
}

void stop_game_router_link(GameRouterLink& link) {
  link.lane.call([&link] { link.stopped = true; });
  auto selections = link.tcp_selections;
  if (link.selection) selections.push_back(link.selection);
  for (const auto& selection : selections) {
    std::lock_guard lock(selection->lock);
    selection->state.stopped = true;
  }
}

}  // namespace quorvan::v1_client_service
