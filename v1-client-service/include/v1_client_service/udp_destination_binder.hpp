#pragma once

// The destination binder of a game router: the exit a new UDP destination (or TCP endpoint) of
// the router's plan is given, by the router's route selection (one exit per TCP endpoint, one
// per destination and transport, no new endpoint on a plan older than 45 seconds), its routing
// indexes given the plan's current measurement sets before every decision.

#include <memory>

#include "v1_client_service/udp_exit_plan.hpp"
#include "v1_data_plane/route_selection.hpp"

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

}  // namespace quorvan::v1_client_service
