/*
 * Chooses a destination's exit by asking the router and turns its answer into a binding that holds
 * either an exit key or an error text.
 */
#include "v1_client_service/udp_destination_binder.hpp"

#include "v1_client_service/udp_exit_selection.hpp"

namespace quorvan::v1_client_service {

DestinationBinding RouteSelectionBinder::bind_destination_exit(
    std::uint8_t protocol, std::uint64_t owner_a, std::uint64_t owner_b,
    const api_types::SocketAddress& remote, bool allow_new) {
  DestinationBinding binding;
  auto exit = v1_data_plane::routing::choose_router_exit(*router_, protocol, {owner_a, owner_b},
                                                         remote, allow_new);
  if (exit) {
    binding.exit_key = std::move(exit).value();
    return binding;
  }
  binding.error = exit.error().message;
  // The kind is decided by comparing the router's message with a known text, so the two must stay
  // identical; another error leaves the default kind.
  if (binding.error == kNoEligibleExit) binding.kind = RouteSelectionKind::NoEligibleExit;
  return binding;
}

// A null plan gives a null binder, which callers must test for.
std::shared_ptr<DestinationBinder> route_selection_binder(
    std::shared_ptr<v1_data_plane::routing::DestinationPlan> plan) {
  if (!plan) return nullptr;
  auto router = std::make_shared<v1_data_plane::routing::RouteSelectionRouter>();
  // The state is computed from the plan before the pointer is moved into the router on the next
  // line.
  router->state = v1_data_plane::routing::route_selection_for_plan(*plan);
  router->plan = std::move(plan);
  return std::make_shared<RouteSelectionBinder>(std::move(router));
}

}  // namespace quorvan::v1_client_service
