#include "host_route_plans.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "base/try.hpp"
#include "v1_client_service/shared_routines.hpp"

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

bool is_exit_of(const RequestedGame& game, const std::string& relay) {
  if (game.exit_relay_id && *game.exit_relay_id == relay) return true;
  return std::find(game.exit_relay_ids.begin(), game.exit_relay_ids.end(), relay) !=
         game.exit_relay_ids.end();
}

// One family's exchange and the storing of its destination plans into `entries`.
boost::asio::awaitable<base::Status> plan_family(unsigned family,
                                                 std::vector<OwnerPlanEntry>& entries,
                                                 const std::vector<std::size_t>& kept,
                                                 const OwnerPlanSteps& steps) {
  const auto targets = steps.family_targets(family);
  std::vector<const OwnerPlanEntry*> asked;
  for (auto index : kept) {
    if (entries[index].family == family) asked.push_back(&entries[index]);
  }
  auto requested = build_requested_games(asked, targets);
  if (requested.empty()) co_return base::Status{};
  const auto addresses = collect_exit_relay_addresses(targets, requested);
  if (auto proof = steps.proof_remaining(); !proof) co_return proof;
  auto response = co_await steps.request_family_plan(family, requested, addresses);
  QUORVAN_CO_TRY(response);
  // The response's checks see the family's entries by position.
  std::vector<std::size_t> of_family;
  std::vector<std::string> games;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].family != family) continue;
    of_family.push_back(i);
    games.push_back(entries[i].entry.game);
  }
  FamilyPlanSteps family_steps{
      [&](std::size_t at, const api_types::Gen2InitialRouteChoice& choice) {
        return steps.bind_choice(entries[of_family[at]], choice);
      },
      [&](std::size_t at, const api_types::Gen2DestinationPlan& plan) -> base::Status {
        auto& entry = entries[of_family[at]];
        auto validated = steps.validate_plan(entry, plan);
        QUORVAN_TRY(validated);
        entry.entry.destination_plans = {std::move(validated).value()};
        return {};
      }};
  co_return validate_initial_plan_response(requested, games, *response, family_steps);
}

}  // namespace

bool router_needed(GameRouterSet& set, const AccountRouteKey& account, const RoutingOwner& owner,
                   const GamePlanEntry& entry, MonotonicInstant now) {
  auto table = set.routers.find(account);
  if (table == set.routers.end()) return true;
  auto router = table->second.find(entry.game);
  if (router == table->second.end()) return true;
  const auto& current = *router->second;
  return !(current.identity == entry.identity && current.owner == owner && current.deadline &&
           shared_deadline_pending(*current.deadline, now));
}

std::vector<RequestedGame> build_requested_games(
    const std::vector<const OwnerPlanEntry*>& entries,
    const std::vector<api_types::gen2_config::Target>& family_targets) {
  std::vector<RequestedGame> requested;
  for (const auto* entry : entries) {
    RequestedGame game{entry->exit_relay_id, entry->entry.game, {}};
    for (const auto& target : family_targets) {
      if (target.slug == game.game && target.exit_relay_id) {
        game.exit_relay_ids.push_back(*target.exit_relay_id);
      }
    }
    requested.push_back(std::move(game));
  }
  return requested;
}

std::vector<api_types::IpAddress> collect_exit_relay_addresses(
    const std::vector<api_types::gen2_config::Target>& targets,
    const std::vector<RequestedGame>& requested) {
  std::vector<api_types::IpAddress> addresses;
  for (const auto& target : targets) {
    if (!target.exit_relay_id) continue;
    const bool wanted =
        std::any_of(requested.begin(), requested.end(), [&](const RequestedGame& game) {
          return game.game == target.slug && is_exit_of(game, *target.exit_relay_id);
        });
    if (wanted) addresses.push_back(target.ingress.ip);
  }
  return addresses;
}

OwnerRouters held_routers(GameRouterSet& set, const AccountRouteKey& account, RoutingOwner owner) {
  OwnerRouters routers;
  routers.needed = [&set, account, owner](const GamePlanEntry& entry) {
    return router_needed(set, account, owner, entry);
  };
  routers.refresh =
      [&set, account, owner](
          std::vector<GamePlanEntry> entries) -> base::Result<std::vector<SharedDestinationPlan>> {
    if (auto refreshed = refresh_game_router(set, account, owner, std::move(entries)); !refreshed) {
      return base::fail(refreshed.error());
    }
    std::vector<SharedDestinationPlan> plans;
    if (auto table = set.routers.find(account); table != set.routers.end()) {
      for (const auto& [name, router] : table->second) {
        plans.insert(plans.end(), router->destination_plans.begin(),
                     router->destination_plans.end());
      }
    }
    return plans;
  };
  return routers;
}

OwnerRouters handed_routers(std::function<void(std::vector<GamePlanEntry>)> hand) {
  OwnerRouters routers;
  routers.needed = [](const GamePlanEntry&) { return true; };
  routers.refresh =
      [hand = std::move(hand)](
          std::vector<GamePlanEntry> entries) -> base::Result<std::vector<SharedDestinationPlan>> {
    std::vector<SharedDestinationPlan> plans;
    for (const auto& entry : entries) {
      plans.insert(plans.end(), entry.destination_plans.begin(), entry.destination_plans.end());
    }
    hand(std::move(entries));
    return plans;
  };
  return routers;
}

boost::asio::awaitable<base::Status> plan_owner_routes(const OwnerPlanSteps& steps,
                                                       const OwnerRouters& routers) {
  if (auto current = steps.configuration_current(); !current) co_return current;
  if (auto proof = steps.proof_remaining(); !proof) co_return proof;
  auto resolved = co_await steps.resolve();
  QUORVAN_CO_TRY(resolved);
  auto entries = std::move(resolved).value();
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (routers.needed(entries[i].entry)) kept.push_back(i);
  }
  for (unsigned family : {4u, 6u}) {
    auto planned = co_await plan_family(family, entries, kept, steps);
    if (!planned) co_return planned;
  }
  if (auto current = steps.configuration_current(); !current) co_return current;
  std::vector<GamePlanEntry> plan_entries;
  if (steps.router_entries) {
    auto built = steps.router_entries(std::move(entries));
    QUORVAN_CO_TRY(built);
    plan_entries = std::move(built).value();
  } else {
    for (auto& entry : entries) plan_entries.push_back(std::move(entry.entry));
  }
  auto plans = routers.refresh(std::move(plan_entries));
  QUORVAN_CO_TRY(plans);
  co_return steps.replace_plans(std::move(plans).value());
}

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

std::uint64_t retirements_pending(const GameRouterSet& set) {
  auto pending = static_cast<std::uint64_t>(set.retired.size());
  for (const auto& drain : set.omitted_retirements) {
    if (!retirement_watch_done(drain)) ++pending;
  }
  return pending;
}

PendingPlanRequest next_pending_plan(const PendingPlanRequest& request,
                                     std::vector<OwnerSelection> failed, const GameRouterSet& set,
                                     const ConfigurationUsable& usable) {
  if (!usable(request.configuration)) return request;
  const auto retired = retirements_pending(set);
  if (retired != 0 && !failed.empty()) {
    return PendingPlanRequest{PlanRequestMode::after_retirements, retired, std::move(failed),
                              request.configuration};
  }
  return PendingPlanRequest{};
}

PendingPlanRequest plan_account_routes(const PendingPlanRequest& request, GameRouterSet& set,
                                       const OwnerPlanner& plan_owner,
                                       const ConfigurationUsable& usable) {
  std::vector<OwnerSelection> failed;
  for (const auto& owner : request.owners) {
    // The failure's text is not reported anywhere: the owner is simply tried again.
    if (!plan_owner(owner)) failed.push_back(owner);
  }
  return next_pending_plan(request, std::move(failed), set, usable);
}

bool pending_plan_due(const PendingPlanRequest& request, const GameRouterSet& set) {
  switch (request.mode) {
    case PlanRequestMode::next:
      return true;
    case PlanRequestMode::after_retirements:
      return retirements_pending(set) < request.retired_threshold;
    case PlanRequestMode::none:
      break;
  }
  return false;
}

}  // namespace quorvan::v1_client_service
