#pragma once

// A principal's selection of games and its re-plans: the selection command checked and its
// games planned with the backend by the route plan procedure, and each owner's games planned
// again as its routers carry them. It owns the plans the command hands to the routers, which
// the host actor takes once the command ends.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gen2_owner_plan_steps.hpp"
#include "gen2_principal_tables.hpp"
#include "host_game_routers.hpp"
#include "host_router_start.hpp"

namespace quorvan::v1_client_service {

class SelectionPlanning {
 public:
  explicit SelectionPlanning(PrincipalTables& tables) : tables_(tables), owner_plans_(tables) {}

  // The selection command: the principal's session and revision checked, the games bounded;
  // an empty selection clears the routers' plans.
  boost::asio::awaitable<CommandResult> run_selection(const CallerIdentity& caller,
                                                      const api_types::V1Gen2Selection& selection);

  // Each owner's games planned again as its routers carried them, by the route plan procedure:
  // the routers are refreshed with the new plans and their own plans become the owner's. An
  // owner that is no longer the principal's live session, or whose planning failed, stays for a
  // retry.
  boost::asio::awaitable<PendingPlanRequest> plan_owners_again(PendingPlanRequest request,
                                                               GameRouterSet& set);

  // The plans the last selection handed to the routers, once.
  std::unique_ptr<RouterPlanUpdate> take_router_plans() { return std::move(pending_plans_); }

 private:
  base::Status replace_account_destination_plans(
      const Gen2AccountBackend& account, std::vector<std::shared_ptr<AccountRoutePlan>> plans);

  // The host actor refreshes the account's routers from these after the command.
  void hand_plans_to_routers(const std::shared_ptr<Gen2AccountBackend>& account,
                             std::vector<GamePlanEntry> entries);

  void record_selection_revision(std::uint64_t revision, std::vector<std::string> unavailable);

  // The games resolved against the configuration in force, each family planned with the
  // backend by the route plan procedure, and the plans handed to the routers and recorded under
  // `revision`. The command runs without the router set: the host actor refreshes the routers
  // with the handed entries once it ends.
  boost::asio::awaitable<CommandResult> plan_selected_games(
      std::shared_ptr<Gen2AccountBackend> account, std::uint64_t revision,
      std::vector<api_types::V1Gen2SelectedGame> selected);

  ConfigurationUsable usable_rule() const;

  boost::asio::awaitable<base::Status> replan_owner(const OwnerSelection& owner,
                                                    SharedConfiguration configuration,
                                                    GameRouterSet& set);

  PrincipalTables& tables_;
  OwnerPlanBuilder owner_plans_;
  std::unique_ptr<RouterPlanUpdate> pending_plans_;
};

}  // namespace quorvan::v1_client_service
