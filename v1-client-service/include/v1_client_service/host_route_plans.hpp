#pragma once

// Turning a host actor's pending plan request back into running game routers: each owner is
// planned in turn (a failed owner is kept for a retry while retired routers still drain), and
// each family's initial route plan is checked against what was asked before its destination
// plans are stored.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api_types/route_plan.hpp"
#include "base/result.hpp"
#include "v1_client_service/host_game_routers.hpp"

namespace quorvan::v1_client_service {

inline constexpr std::chrono::seconds kFamilyPlanLimit{8};

// One game that needs a plan in one address family: the exit it asks for, if any, and the
// exits the configuration allows it.
struct RequestedGame {
  std::optional<std::string> exit_relay_id;
  std::string game;
  std::vector<std::string> exit_relay_ids;
};

// What the response's checks do with the family's plan entries, named by their position.
struct FamilyPlanSteps {
  // Binds a choice to the configuration and writes it into the entry.
  std::function<base::Status(std::size_t entry, const api_types::Gen2InitialRouteChoice&)>
      bind_choice;
  // Validates a destination plan for the entry and stores it there, replacing any before.
  std::function<base::Status(std::size_t entry, const api_types::Gen2DestinationPlan&)> store_plan;
};

// Every choice is checked and bound before any destination plan is looked at; the first failing
// check ends it with its text ("initial plan incomplete", "initial plan unexpected/duplicate
// game or exit", "initial plan game missing", "destination candidate plan incomplete",
// "duplicate destination plan", "unexpected destination game", or the steps' own).
base::Status validate_initial_plan_response(const std::vector<RequestedGame>& requested,
                                            const std::vector<std::string>& entry_games,
                                            const api_types::Gen2InitialRouteResponse& response,
                                            const FamilyPlanSteps& steps);

// The instant a family's exchange must end by: 8 s from now, or the proof's end when sooner.
MonotonicInstant family_plan_deadline(MonotonicInstant now, MonotonicInstant proof_expiry);

// One owner's planning; its failure keeps the owner for a retry.
using OwnerPlanner = std::function<base::Status(const OwnerSelection&)>;
// Whether a configuration snapshot is still the current one and not expired.
using ConfigurationUsable =
    std::function<bool(const std::shared_ptr<const ConfigurationSnapshot>&)>;

// Plans every owner in order; the new content of the pending plan slot: the request as it came
// when its configuration stopped being usable meanwhile, the failed owners (mode 1, threshold the
// retired routers still draining) when some failed and retired routers remain, else empty.
PendingPlanRequest plan_account_routes(const PendingPlanRequest& request, GameRouterSet& set,
                                       const OwnerPlanner& plan_owner,
                                       const ConfigurationUsable& usable);

}  // namespace quorvan::v1_client_service
