#include "gen2_selection_planning.hpp"

#include "base/try.hpp"
#include "host_route_plans.hpp"
#include "host_services.hpp"
#include "v1_client_service/game_checks.hpp"

namespace quorvan::v1_client_service {

namespace asio = boost::asio;
namespace at = api_types;

asio::awaitable<CommandResult> SelectionPlanning::run_selection(
    const CallerIdentity& caller, const at::V1Gen2Selection& selection) {
  auto account = tables_.require_local_account_session();
  QUORVAN_CO_TRY(account);
  if (auto same = tables_.check_principal(**account, caller, "local principal mismatch"); !same) {
    co_return base::fail(text_error(same.error().message));
  }
  auto accepted = tables_.host->with_tables([&](auto&, auto& registry) {
    return check_selection_revision(registry.accepted, tables_.key, selection.revision);
  });
  QUORVAN_CO_TRY(accepted);
  auto validated = check_bounded_game_selection(selection.games);
  QUORVAN_CO_TRY(validated);
  // The routers the host starts from the recorded selection route by these plans; a new
  // selection begins with none.
  if (auto replaced = replace_account_destination_plans(**account, {}); !replaced) {
    co_return base::fail(text_error(replaced.error().message));
  }
  if (selection.games.empty()) {
    hand_plans_to_routers(*account, {});
    tables_.host->with_tables([&](auto& accounts, auto&) {
      if (auto found = accounts.find(tables_.key); found != accounts.end()) {
        found->second.targets.clear();
        found->second.selected_plans.clear();
      }
    });
    record_selection_revision(selection.revision, {});
    co_return empty_outcome();
  }
  auto planned = plan_selected_games(*account, selection.revision, selection.games);
  co_return co_await std::move(planned);
}

asio::awaitable<PendingPlanRequest> SelectionPlanning::plan_owners_again(PendingPlanRequest request,
                                                                         GameRouterSet& set) {
  std::vector<OwnerSelection> failed;
  for (const auto& owner : request.owners) {
    auto planned = replan_owner(owner, request.configuration, set);
    const auto done = co_await std::move(planned);
    if (!done) failed.push_back(owner);
  }
  co_return next_pending_plan(request, std::move(failed), set, usable_rule());
}

base::Status SelectionPlanning::replace_account_destination_plans(
    const Gen2AccountBackend& account, std::vector<std::shared_ptr<AccountRoutePlan>> plans) {
  return tables_.host->with_tables([&](auto& accounts, auto&) {
    return v1_client_service::replace_account_destination_plans(accounts, account,
                                                                std::move(plans));
  });
}

void SelectionPlanning::hand_plans_to_routers(const std::shared_ptr<Gen2AccountBackend>& account,
                                              std::vector<GamePlanEntry> entries) {
  pending_plans_ =
      std::make_unique<RouterPlanUpdate>(RouterPlanUpdate{account, std::move(entries)});
}

void SelectionPlanning::record_selection_revision(std::uint64_t revision,
                                                  std::vector<std::string> unavailable) {
  tables_.host->with_tables([&](auto&, auto& registry) {
    registry.current[tables_.key] = revision;
    if (unavailable.empty()) {
      registry.unavailable.erase(tables_.key);
    } else {
      registry.unavailable[tables_.key] = std::move(unavailable);
    }
  });
}

asio::awaitable<CommandResult> SelectionPlanning::plan_selected_games(
    std::shared_ptr<Gen2AccountBackend> account, std::uint64_t revision,
    std::vector<at::V1Gen2SelectedGame> selected) {
  auto source = tables_.host->inputs().selection_source;
  auto unlisted = std::make_shared<std::vector<std::string>>();
  auto steps = owner_plans_.steps(account, std::move(selected), unlisted);
  steps.configuration_current = [source] { return source->check_configuration_current(); };
  steps.replace_plans = [this, revision, unlisted, replace = std::move(steps.replace_plans)](
                            std::vector<SharedDestinationPlan> plans) -> base::Status {
    if (auto replaced = replace(std::move(plans)); !replaced) return replaced;
    record_selection_revision(revision, std::move(*unlisted));
    return {};
  };
  const auto routers = handed_routers([this, account](std::vector<GamePlanEntry> entries) {
    hand_plans_to_routers(account, std::move(entries));
  });
  auto planned = plan_owner_routes(steps, routers);
  const auto done = co_await std::move(planned);
  if (!done) co_return base::fail(text_error(done.error().message));
  co_return empty_outcome();
}

ConfigurationUsable SelectionPlanning::usable_rule() const {
  const auto& given = tables_.host->inputs().configuration_usable;
  return given ? ConfigurationUsable(given) : ConfigurationUsable(&configuration_usable);
}

asio::awaitable<base::Status> SelectionPlanning::replan_owner(const OwnerSelection& owner,
                                                              SharedConfiguration configuration,
                                                              GameRouterSet& set) {
  auto account = tables_.require_local_account_session();
  if (!account) co_return base::fail(account.error().display());
  if (*account != owner.owner) co_return base::fail("routing account not enrolled");
  const bool selected = tables_.host->with_tables(
      [&](auto&, auto& registry) { return registry.current.contains(tables_.key); });
  // A selection withdrawn since leaves nothing to plan.
  if (!selected) co_return base::Status{};
  std::vector<at::V1Gen2SelectedGame> games;
  for (const auto& game : owner.games) {
    games.push_back({game.game, game.text, game.first_texts, game.second_texts});
  }
  auto steps = owner_plans_.steps(*account, std::move(games));
  steps.configuration_current = [usable = usable_rule(),
                                 source = tables_.host->inputs().selection_source,
                                 configuration = std::move(configuration)]() -> base::Status {
    if (usable(configuration) && source->check_configuration_current().ok()) return {};
    return base::fail("configuration retired/expired");
  };
  const auto routers = held_routers(set, tables_.key, owner.owner);
  auto planned = plan_owner_routes(steps, routers);
  co_return co_await std::move(planned);
}

}  // namespace quorvan::v1_client_service
