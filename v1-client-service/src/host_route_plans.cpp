#include "v1_client_service/host_route_plans.hpp"

#include <algorithm>
#include <set>

namespace quorvan::v1_client_service {

namespace {

std::optional<std::size_t> entry_of(const std::vector<std::string>& entry_games,
                                    const std::string& game) {
  auto found = std::find(entry_games.begin(), entry_games.end(), game);
  if (found == entry_games.end()) return std::nullopt;
  return static_cast<std::size_t>(found - entry_games.begin());
}

bool offered(const std::vector<RequestedGame>& requested,
             const api_types::Gen2InitialRouteChoice& c) {
  return std::any_of(requested.begin(), requested.end(), [&](const RequestedGame& game) {
    return game.game == c.slug && std::find(game.exit_relay_ids.begin(), game.exit_relay_ids.end(),
                                            c.exit_relay_id) != game.exit_relay_ids.end();
  });
}

}  // namespace

base::Status validate_initial_plan_response(const std::vector<RequestedGame>& requested,
                                            const std::vector<std::string>& entry_games,
                                            const api_types::Gen2InitialRouteResponse& response,
                                            const FamilyPlanSteps& steps) {
  if (response.choices.size() != requested.size()) return base::fail("initial plan incomplete");
  std::set<std::string> chosen;
  for (const auto& choice : response.choices) {
    if (!chosen.insert(choice.slug).second || !offered(requested, choice)) {
      return base::fail("initial plan unexpected/duplicate game or exit");
    }
    auto entry = entry_of(entry_games, choice.slug);
    if (!entry) return base::fail("initial plan game missing");
    if (auto bound = steps.bind_choice(*entry, choice); !bound) return bound;
  }
  if (response.plans.size() != requested.size()) {
    return base::fail("destination candidate plan incomplete");
  }
  std::set<std::string> planned;
  for (const auto& plan : response.plans) {
    if (!planned.insert(plan.slug).second) return base::fail("duplicate destination plan");
    auto entry = entry_of(entry_games, plan.slug);
    if (!entry) return base::fail("unexpected destination game");
    if (auto stored = steps.store_plan(*entry, plan); !stored) return stored;
  }
  return {};
}

MonotonicInstant family_plan_deadline(MonotonicInstant now, MonotonicInstant proof_expiry) {
  return std::min(now + kFamilyPlanLimit, proof_expiry);
}

PendingPlanRequest plan_account_routes(const PendingPlanRequest& request, GameRouterSet& set,
                                       const OwnerPlanner& plan_owner,
                                       const ConfigurationUsable& usable) {
  // The request as it came, for a configuration that stops being usable meanwhile.
  const PendingPlanRequest copy = request;
  std::vector<OwnerSelection> failed;
  for (const auto& owner : request.owners) {
    // The failure's text is not reported anywhere: the owner is simply tried again.
    if (!plan_owner(owner)) failed.push_back(owner);
  }
  if (!usable(request.configuration)) return copy;
  const auto retired = static_cast<std::uint64_t>(set.retired.size());
  if (retired != 0 && !failed.empty()) {
    return PendingPlanRequest{PlanRequestMode::after_retirements, retired, std::move(failed),
                              request.configuration};
  }
  return PendingPlanRequest{};
}

}  // namespace quorvan::v1_client_service
