#pragma once

// Turning a host actor's pending plan request back into running game routers: each owner is
// planned in turn (a failed owner is kept for a retry while retired routers still drain), and
// each family's initial route plan is checked against what was asked before its destination
// plans are stored.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api_types/gen2_config.hpp"
#include "api_types/net_address.hpp"
#include "api_types/backend/route_plan.hpp"
#include "base/result.hpp"
#include "host_game_routers.hpp"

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

// One selected game of one address family as the owner's resolution yields it: the router's
// entry and the exit the selection asks for, if any.
struct OwnerPlanEntry {
  GamePlanEntry entry;
  unsigned family = 4;
  std::optional<std::string> exit_relay_id;
};

// A plan entry needs a new router unless the account holds a router of its game with the same
// identity, the same owner and a deadline still pending.
bool router_needed(GameRouterSet& set, const AccountRouteKey& account, const RoutingOwner& owner,
                   const GamePlanEntry& entry,
                   MonotonicInstant now = std::chrono::steady_clock::now());

// The games of `entries` with the exits the family's targets allow each of them, in order.
std::vector<RequestedGame> build_requested_games(
    const std::vector<const OwnerPlanEntry*>& entries,
    const std::vector<api_types::gen2_config::Target>& family_targets);

// The targets, in order, that carry a relay identifier which one of the requested games may use
// (one of its exits or the exit it asks for): their relay addresses.
std::vector<api_types::IpAddress> collect_exit_relay_addresses(
    const std::vector<api_types::gen2_config::Target>& targets,
    const std::vector<RequestedGame>& requested);

// What one owner's planning reaches outside the router set.
struct OwnerPlanSteps {
  // The configuration planned against is still current and not expired, else its refusal.
  std::function<base::Status()> configuration_current;
  // The owner's backend proof still holds (read under the owner's lock), else its failure.
  std::function<base::Status()> proof_remaining;
  // The owner's selections resolved and validated into plan entries, on the blocking pool.
  std::function<boost::asio::awaitable<base::Result<std::vector<OwnerPlanEntry>>>()> resolve;
  // The configuration's destination targets of one family (4, or 6).
  std::function<std::vector<api_types::gen2_config::Target>(unsigned family)> family_targets;
  // One initial-plan exchange for one family, bounded by `family_plan_deadline`.
  std::function<boost::asio::awaitable<base::Result<api_types::Gen2InitialRouteResponse>>(
      unsigned family, const std::vector<RequestedGame>&, const std::vector<api_types::IpAddress>&)>
      request_family_plan;
  // Binds a choice to the configuration and writes it into the entry.
  std::function<base::Status(OwnerPlanEntry&, const api_types::Gen2InitialRouteChoice&)>
      bind_choice;
  // The entry's validated destination plan, checked against the ticket clock read now.
  std::function<base::Result<SharedDestinationPlan>(const OwnerPlanEntry&,
                                                    const api_types::Gen2DestinationPlan&)>
      validate_plan;
  // Hands the account's routers' plans to the owner's routing account, whose route refresh then
  // updates them (`replace_account_router_plans` over the host's local account table).
  std::function<base::Status(std::vector<SharedDestinationPlan>)> replace_plans;
  // The routers' entries of the planned family entries: one per game, its families' plans and
  // start record together. Each family entry is its own router entry when none is given.
  std::function<base::Result<std::vector<GamePlanEntry>>(std::vector<OwnerPlanEntry>)>
      router_entries = {};
};

// The routers one owner's planning refreshes.
struct OwnerRouters {
  // Whether the entry needs a new router; a family entry that does not is not asked for.
  std::function<bool(const GamePlanEntry&)> needed;
  // The routers refreshed with every entry: the plans they then route by, or the refusal.
  std::function<base::Result<std::vector<SharedDestinationPlan>>(std::vector<GamePlanEntry>)>
      refresh;
};

// The host actor's router set, refreshed in place: an entry is needed as `router_needed` says;
// the plans are those of every router the account then holds.
OwnerRouters held_routers(GameRouterSet& set, const AccountRouteKey& account, RoutingOwner owner);

// For a command that runs without the router set (the selection): every entry is needed, the
// entries are handed on (the host actor refreshes its routers with them once the command ends)
// and their own plans are the ones routed by.
OwnerRouters handed_routers(std::function<void(std::vector<GamePlanEntry>)> hand);

// Plans one owner's games: resolution, one exchange per family (IPv4, then IPv6; an IPv4 failure
// skips IPv6, a family with nothing to ask makes no request), the routers refreshed with every
// entry, then the routers' plans handed to the owner. The first failure ends it with its text
// (the configuration's, the proof's, the steps' or the response checks').
boost::asio::awaitable<base::Status> plan_owner_routes(const OwnerPlanSteps& steps,
                                                       const OwnerRouters& routers);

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

// Retired routers still draining: those of the set's list and the drains started from it.
std::uint64_t retirements_pending(const GameRouterSet& set);
// What the pending plan slot holds after the request's owners were planned and `failed` did not
// succeed, by the rules of plan_account_routes.
PendingPlanRequest next_pending_plan(const PendingPlanRequest& request,
                                     std::vector<OwnerSelection> failed, const GameRouterSet& set,
                                     const ConfigurationUsable& usable);
// Whether the request is to be planned now: mode 0 always, mode 1 once fewer retired routers
// drain than when it was left, mode 2 never.
bool pending_plan_due(const PendingPlanRequest& request, const GameRouterSet& set);

}  // namespace quorvan::v1_client_service
