#include "v1_client_service/account_route_plan.hpp"

namespace quorvan::v1_client_service {

AccountRoutePlan::RouteState AccountRoutePlan::route_state() const { return *state_.load(); }

base::Result<std::shared_ptr<AccountRoutePlan>> build_account_route_plan(
    std::string slug, std::vector<std::pair<std::string, AccountRoutePlan::Target>> targets) {
  if (targets.empty() || targets.size() > kMaxDestinationTargets) {
    return base::fail("destination target capacity");
  }
  auto plan = std::make_shared<AccountRoutePlan>();
  plan->slug = std::move(slug);
  for (auto& [exit, target] : targets) {
    if (!plan->targets.emplace(exit, std::move(target)).second) {
      return base::fail("ambiguous destination target");
    }
  }
  return plan;
}

base::Result<std::shared_ptr<AccountRoutePlan>> account_route_plan_of(
    std::shared_ptr<v1_data_plane::routing::DestinationPlan> routed) {
  if (!routed) return base::fail("destination target capacity");
  std::vector<std::pair<std::string, AccountRoutePlan::Target>> targets;
  for (const auto& [exit, target] : routed->targets) {
    AccountRoutePlan::Target entry;
    entry.address = target.ingress;
    if (target.manual_relay_path) {
      entry.relay_binding =
          AccountRoutePlan::RelayBinding{target.manual_relay_path, target.manual_entry_address};
    }
    targets.emplace_back(exit, std::move(entry));
  }
  auto plan = build_account_route_plan(routed->slug, std::move(targets));
  if (!plan) return plan;
  plan.value()->routed = std::move(routed);
  return plan;
}

base::Status apply_destination_plan_update(AccountRoutePlan& plan,
                                           const api_types::Gen2DestinationPlan& update,
                                           std::chrono::steady_clock::time_point started_at,
                                           const v1_data_plane::TicketClockEstimate& clock) {
  if (update.slug != plan.slug || update.candidates.empty() ||
      update.candidates.size() > kMaxDestinationTargets ||
      update.links.size() > kMaxDestinationUpdateLinks) {
    return base::fail("destination update bounds");
  }
  for (const auto& candidate : update.candidates) {
    if (!plan.targets.contains(candidate.exit_relay_id)) {
      return base::fail("unapproved destination update");
    }
  }
  // The routers' plan checks the update in full first; refused, neither form changes.
  if (plan.routed) {
    auto routed = v1_data_plane::routing::apply_destination_update(*plan.routed, update, started_at,
                                                                   clock.latest);
    if (!routed) return routed;
  }
  auto accepted = std::make_shared<const api_types::Gen2DestinationPlan>(update);
  plan.state_.store(std::make_shared<const AccountRoutePlan::RouteState>(
      AccountRoutePlan::RouteState{std::move(accepted), started_at, clock}));
  return {};
}

unsigned route_plan_family(const AccountRoutePlan& plan) {
  if (plan.targets.empty()) return 4;
  return plan.targets.begin()->second.address.ip.v6 ? 6 : 4;
}

}  // namespace quorvan::v1_client_service
