#include "gen2_owner_plan_steps.hpp"

#include <algorithm>

#include "base/run_blocking.hpp"
#include "base/try.hpp"
#include "host_dispatcher.hpp"
#include "udp_dispatch.hpp"
#include "v1_client_service/game_checks.hpp"

namespace quorvan::v1_client_service {

namespace asio = boost::asio;
namespace at = api_types;

namespace {

using ResolvedTargets = base::Result<std::vector<DestinationTarget>>;

std::function<ResolvedTargets()> resolution_job(
    std::shared_ptr<const ApprovedSelectionSource> source,
    std::vector<at::V1Gen2SelectedGame> games) {
  return [source = std::move(source), games = std::move(games)]() -> ResolvedTargets {
    auto targets = source->resolve_selection_targets(games);
    if (!targets) return targets;
    // The game's files are read here, off the host's strand, so its router knows what to stop.
    for (auto& target : *targets) {
      target.applications = present_application_keys(target.game.verified_paths);
    }
    return targets;
  };
}

// One plan entry per selected game, in target order, carrying the routers' plans of its families;
// a game left without one (no family planned) gets no router. Each family of a game bound to the
// configuration is published with its own plan: the first family's on the game's start record,
// the second's on a companion started after it. A plan that cannot be published refuses the
// selection before any router is started.
base::Result<std::vector<GamePlanEntry>> router_plan_entries(
    const std::vector<DestinationTarget>& targets, ScopePort& port) {
  std::vector<GamePlanEntry> entries;
  std::vector<DispatchRecord> records;
  std::vector<std::vector<const DestinationTarget*>> families;
  for (const auto& target : targets) {
    if (!target.route_plan) continue;
    auto found = std::find_if(entries.begin(), entries.end(), [&](const GamePlanEntry& entry) {
      return entry.game == target.slug;
    });
    if (found == entries.end()) {
      GamePlanEntry entry;
      entry.game = target.slug;
      entry.identity = target.identity;
      entry.text = target.game.route_city;
      entry.first_texts = target.game.relay_path;
      entry.second_texts = target.game.verified_paths;
      entry.applications = target.applications;
      entry.deadline->deadline = target.usable_until;
      DispatchRecord record;
      record.game_id = target.game_id;
      record.game_name = target.slug;
      record.executables = target.game.verified_paths;
      entries.push_back(std::move(entry));
      records.push_back(std::move(record));
      families.emplace_back();
      found = std::prev(entries.end());
    }
    const auto index = static_cast<std::size_t>(found - entries.begin());
    found->destination_plans.push_back(target.route_plan);
    records[index].destination_plans.push_back(target.route_plan);
    families[index].push_back(&target);
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& planned = families[i];
    for (std::size_t f = 0; f < planned.size(); ++f) {
      // A game the configuration does not bind keeps no plan; its router says so.
      if (!planned[f]->binding) continue;
      auto publication = scope_publication_plan(*planned[f], planned.size(), port);
      if (!publication) return base::fail(std::move(publication).error());
      // An exit with a UDP route starts the scope's UDP worker too.
      auto udp = udp_dispatch_plan(*planned[f]);
      if (!udp) return base::fail(std::move(udp).error());
      if (f == 0) {
        records[i].publication = std::move(publication).value();
        records[i].udp_plan = std::move(udp).value();
        continue;
      }
      DispatchRecord companion;
      companion.game_id = records[i].game_id;
      companion.game_name = records[i].game_name;
      companion.executables = records[i].executables;
      companion.destination_plans = {planned[f]->route_plan};
      companion.publication = std::move(publication).value();
      companion.udp_plan = std::move(udp).value();
      records[i].companions.push_back(std::move(companion));
    }
    entries[i].start = std::make_shared<const DispatchRecord>(std::move(records[i]));
  }
  return entries;
}

DestinationTarget* target_of(std::vector<DestinationTarget>& targets, const std::string& game,
                             unsigned family) {
  for (auto& target : targets) {
    if (target.slug == game && target.family == family) return &target;
  }
  return nullptr;
}

}  // namespace

OwnerPlanSteps OwnerPlanBuilder::steps(std::shared_ptr<Gen2AccountBackend> account,
                                       std::vector<at::V1Gen2SelectedGame> games,
                                       std::shared_ptr<std::vector<std::string>> unlisted) {
  auto source = tables_.host->inputs().selection_source;
  auto targets = std::make_shared<std::vector<DestinationTarget>>();
  OwnerPlanSteps steps;
  steps.proof_remaining = [account] { return PrincipalTables::proof_remaining(*account); };
  add_resolution(steps, source, targets, std::move(games), std::move(unlisted));
  add_family_exchange(steps, account, targets);
  add_plan_validation(steps, source, targets);
  add_router_handover(steps, account, targets);
  return steps;
}

void OwnerPlanBuilder::add_resolution(OwnerPlanSteps& steps, Source source, Targets targets,
                                      std::vector<at::V1Gen2SelectedGame> games,
                                      std::shared_ptr<std::vector<std::string>> unlisted) {
  steps.resolve = [this, source, targets, games = std::move(games),
                   unlisted]() -> asio::awaitable<base::Result<std::vector<OwnerPlanEntry>>> {
    auto asked = games;
    if (unlisted) {
      const auto listed = source->listed_games();
      std::erase_if(asked, [&](const at::V1Gen2SelectedGame& game) {
        if (std::find(listed.begin(), listed.end(), game.slug) != listed.end()) return false;
        unlisted->push_back(game.slug);
        return true;
      });
    }
    targets->clear();
    if (asked.empty()) co_return std::vector<OwnerPlanEntry>{};
    auto job = resolution_job(source, std::move(asked));
    auto resolving = base::run_blocking(tables_.spawn, std::move(job));
    auto resolved = co_await std::move(resolving);
    if (!resolved) co_return base::fail("service stopping");
    if (!*resolved) co_return base::fail(resolved->error());
    *targets = std::move(*resolved).value();
    std::vector<OwnerPlanEntry> entries;
    for (const auto& target : *targets) {
      OwnerPlanEntry entry;
      entry.entry.game = target.slug;
      entry.entry.identity = target.identity;
      entry.family = target.family;
      entries.push_back(std::move(entry));
    }
    co_return entries;
  };
}

void OwnerPlanBuilder::add_family_exchange(OwnerPlanSteps& steps,
                                           std::shared_ptr<Gen2AccountBackend> account,
                                           Targets targets) {
  steps.family_targets = [targets](unsigned family) {
    return family_exit_targets(*targets, family);
  };
  steps.request_family_plan = [account, targets](unsigned family,
                                                 const std::vector<RequestedGame>& requested,
                                                 const std::vector<at::IpAddress>&)
      -> asio::awaitable<base::Result<at::Gen2InitialRouteResponse>> {
    // The exchange asks as a selection's does: the address set narrows nothing.
    std::vector<at::Gen2InitialRouteGame> asked;
    for (const auto& game : requested) {
      if (const auto* target = target_of(*targets, game.game, family)) {
        asked.push_back(target->plan_request_game());
      }
    }
    auto reply = co_await request_session_route_plan(*account, std::move(asked));
    co_return reply;
  };
  steps.bind_choice = [targets](OwnerPlanEntry& entry,
                                const at::Gen2InitialRouteChoice& choice) -> base::Status {
    auto* target = target_of(*targets, entry.entry.game, entry.family);
    if (!target) return base::fail("initial plan game missing");
    return bind_initial_route_choice(*target, choice);
  };
}

void OwnerPlanBuilder::add_plan_validation(OwnerPlanSteps& steps, Source source, Targets targets) {
  steps.validate_plan =
      [this, source, targets](
          const OwnerPlanEntry& entry,
          const at::Gen2DestinationPlan& plan) -> base::Result<SharedDestinationPlan> {
    auto* target = target_of(*targets, entry.entry.game, entry.family);
    if (!target) return base::fail("unexpected destination game");
    auto validated = validate_destination_plans(*target, plan);
    QUORVAN_TRY(validated);
    target->plan = std::move(validated).value();
    auto routed =
        source->route_plan(*target, *target->plan, tables_.host->inputs().ticket_clock().latest);
    QUORVAN_TRY(routed);
    target->route_plan = std::move(routed).value();
    return target->route_plan;
  };
}

void OwnerPlanBuilder::add_router_handover(OwnerPlanSteps& steps,
                                           std::shared_ptr<Gen2AccountBackend> account,
                                           Targets targets) {
  steps.router_entries =
      [targets, port = port_](
          std::vector<OwnerPlanEntry> planned) -> base::Result<std::vector<GamePlanEntry>> {
    auto built = router_plan_entries(*targets, *port);
    QUORVAN_TRY(built);
    auto entries = std::move(built).value();
    // A game none of whose families was asked keeps its current router: its entry names it.
    for (auto& family : planned) {
      const bool named = std::any_of(entries.begin(), entries.end(), [&](const auto& entry) {
        return entry.game == family.entry.game;
      });
      if (!named) entries.push_back(std::move(family.entry));
    }
    return entries;
  };
  steps.replace_plans = [this, account, targets](std::vector<SharedDestinationPlan> plans) {
    return tables_.host->with_tables([&](auto& accounts, auto&) -> base::Status {
      auto replaced = replace_account_router_plans(accounts, *account, std::move(plans));
      if (!replaced) return replaced;
      // The status names the games the routers were planned for.
      if (auto found = accounts.find(tables_.key);
          found != accounts.end() && found->second.account == account) {
        found->second.targets = *targets;
      }
      return {};
    });
  };
}

}  // namespace quorvan::v1_client_service
