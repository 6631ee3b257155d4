#pragma once

// The destination binder of a game router: the exit a new UDP destination (or TCP endpoint) of
// the router's plan is given, by the router's route selection (one exit per TCP endpoint, one
// per destination and transport, no new endpoint on a plan older than 45 seconds), its routing
// indexes given the plan's current measurement sets before every decision; and the router's
// link that its scopes' UDP workers choose exits and probe destinations through.

#include <memory>

#include "v1_client_service/udp_exit_plan.hpp"
#include "v1_data_plane/routing/route_selection.hpp"

namespace quorvan::v1_client_service {

class RouteSelectionBinder final : public DestinationBinder {
 public:
  explicit RouteSelectionBinder(
      std::shared_ptr<v1_data_plane::routing::RouteSelectionRouter> router)
      : router_(std::move(router)) {}

  // The chosen exit's key; "no eligible destination exit" as a selection error of its kind;
  // any other refusal of the route selection by its text.
  DestinationBinding bind_destination_exit(std::uint8_t protocol, std::uint64_t owner_a,
                                           std::uint64_t owner_b,
                                           const api_types::SocketAddress& remote,
                                           bool allow_new) override;

 private:
  std::shared_ptr<v1_data_plane::routing::RouteSelectionRouter> router_;
};

// A binder over its own route selection for `plan`, which starts as the plan's inputs give it;
// none without a plan.
std::shared_ptr<DestinationBinder> route_selection_binder(
    std::shared_ptr<v1_data_plane::routing::DestinationPlan> plan);

// A router's link: a route identity no other link of the process has, and with a plan its route
// selection, the binder over it and the bound plan read from the plan. Without a plan the link
// has no binder and chooses nothing fresh.
std::shared_ptr<GameRouterLink> game_router_link(
    std::shared_ptr<v1_data_plane::routing::DestinationPlan> plan);
// A router's link over all its plans: the first places its UDP destinations as above, and each
// has a route selection of its own for the TCP connections of its address family.
std::shared_ptr<GameRouterLink> game_router_link(
    const std::vector<std::shared_ptr<v1_data_plane::routing::DestinationPlan>>& plans);

// The route selection a scope of the link's router chooses its TCP exits through: the one whose
// plan's targets are of the scope's family; none when no plan has such targets.
std::shared_ptr<v1_data_plane::routing::RouteSelectionRouter> tcp_route_selection(
    const GameRouterLink& link, bool v6);

// The bound plan read again from the link's plan when its measurements were replaced since:
// each plan exit under its key and physical exit, with its UDP route while the plan's UDP
// inputs carry the exit. Takes the plan's read lock, then the bound plan's write lock.
void refresh_bound_udp_plan(GameRouterLink& link);

// The router's end as its link sees it: no exit is chosen and no destination sampled from now.
void stop_game_router_link(GameRouterLink& link);

}  // namespace quorvan::v1_client_service
