#pragma once

// The planning steps of one owner's games, over the targets its resolution yields: resolved
// against the configuration in force on the blocking pool, asked of the backend one family at a
// time, each choice bound and each plan validated into the target, and the routers' entries
// built from the targets and handed to the owner's entry. The targets are the steps' own, kept
// between them; what the steps read or write else is the host's.

#include <memory>
#include <string>
#include <vector>

#include "gen2_principal_tables.hpp"
#include "host_route_plans.hpp"
#include "v1_client_service/scope_port.hpp"

namespace quorvan::v1_client_service {

class OwnerPlanBuilder {
 public:
  explicit OwnerPlanBuilder(PrincipalTables& tables) : tables_(tables) {}

  // What one owner's planning reaches but its configuration check: the host's selection source
  // on the blocking pool, the owner's session and backend, the ticket clock and the host's
  // account table. When `unlisted` is given, games the configuration does not list are left
  // out and named there.
  OwnerPlanSteps steps(std::shared_ptr<Gen2AccountBackend> account,
                       std::vector<api_types::V1Gen2SelectedGame> games,
                       std::shared_ptr<std::vector<std::string>> unlisted = nullptr);

 private:
  using Targets = std::shared_ptr<std::vector<DestinationTarget>>;
  using Source = std::shared_ptr<const ApprovedSelectionSource>;

  // The games resolved into the targets, and their plan entries.
  void add_resolution(OwnerPlanSteps& steps, Source source, Targets targets,
                      std::vector<api_types::V1Gen2SelectedGame> games,
                      std::shared_ptr<std::vector<std::string>> unlisted);
  // One family's exit targets and exchange, and the choices bound into the targets.
  static void add_family_exchange(OwnerPlanSteps& steps,
                                  std::shared_ptr<Gen2AccountBackend> account, Targets targets);
  // The plans the backend chose, validated and routed into the targets.
  void add_plan_validation(OwnerPlanSteps& steps, Source source, Targets targets);
  // The routers' entries built from the targets and the routers' plans handed to the entry.
  void add_router_handover(OwnerPlanSteps& steps, std::shared_ptr<Gen2AccountBackend> account,
                           Targets targets);

  PrincipalTables& tables_;
  // Opens the selection authority of each scope publication plan.
  std::shared_ptr<ScopePort> port_ = scope_wing_port();
};

}  // namespace quorvan::v1_client_service
