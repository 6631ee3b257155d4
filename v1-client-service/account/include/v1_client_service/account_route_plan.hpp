#pragma once

// One routed game's route plan of a routing account: its destination targets, fixed once the
// plan is built, and its route state, replaced as a whole by each destination plan the backend
// sends for the game.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api_types/net_address.hpp"
#include "api_types/backend/route_plan.hpp"
#include "base/result.hpp"
#include "v1_data_plane/routing/destination_plan.hpp"
#include "v1_data_plane/configuration/ticket_time.hpp"

namespace quorvan::v1_client_service {

inline constexpr std::size_t kMaxDestinationTargets = 16;
inline constexpr std::size_t kMaxDestinationUpdateLinks = 256;

struct AccountRoutePlan {
  struct RelayBinding {
    std::optional<std::vector<std::string>> relay_path;
    std::optional<api_types::IpAddress> relay_path_address;
  };
  struct Target {
    api_types::SocketAddress address;
    std::optional<RelayBinding> relay_binding;
  };
  // What the latest accepted destination plan says, with the refresh it came from.
  struct RouteState {
    std::shared_ptr<const api_types::Gen2DestinationPlan> plan;
    std::chrono::steady_clock::time_point started_at{};
    v1_data_plane::TicketClockEstimate clock;
  };

  std::string slug;
  std::map<std::string, Target> targets;  // by exit relay id, ascending
  // The routers' form of the plan, when the game has routers: each accepted update reaches it,
  // so the routers read the refreshed plan.
  std::shared_ptr<v1_data_plane::routing::DestinationPlan> routed;

  RouteState route_state() const;

 private:
  friend base::Status apply_destination_plan_update(AccountRoutePlan&,
                                                    const api_types::Gen2DestinationPlan&,
                                                    std::chrono::steady_clock::time_point,
                                                    const v1_data_plane::TicketClockEstimate&);
  // Replaced whole by each accepted update, on the session's refresh task. Not a strand: its
  // readers are plain calls in the middle of other lanes' steps and of blocking-pool jobs, which
  // cannot await the refresh task; a whole copy swapped in never shows them half an update.
  std::atomic<std::shared_ptr<const RouteState>> state_{std::make_shared<const RouteState>()};
};

// A plan of 1 to 16 targets ("destination target capacity"), no exit twice ("ambiguous
// destination target").
base::Result<std::shared_ptr<AccountRoutePlan>> build_account_route_plan(
    std::string slug, std::vector<std::pair<std::string, AccountRoutePlan::Target>> targets);

// The account's plan of a game the routers route by `routed`: its targets are the routed plan's
// (ingress, and the manual relay path with its entry address where one is set).
base::Result<std::shared_ptr<AccountRoutePlan>> account_route_plan_of(
    std::shared_ptr<v1_data_plane::routing::DestinationPlan> routed);

// Replaces the plan's route state with `update`, or refuses and leaves it as it was: "destination
// update bounds" (another game, not 1 to 16 candidates, more than 256 links), "unapproved
// destination update" (a candidate whose exit is not one of the plan's targets), or the routed
// plan's own refusal of the update (judged against the clock's latest reading).
base::Status apply_destination_plan_update(AccountRoutePlan& plan,
                                           const api_types::Gen2DestinationPlan& update,
                                           std::chrono::steady_clock::time_point started_at,
                                           const v1_data_plane::TicketClockEstimate& clock);

// 4 when the first target (the smallest exit relay id) is IPv4, else 6.
unsigned route_plan_family(const AccountRoutePlan& plan);

}  // namespace quorvan::v1_client_service
