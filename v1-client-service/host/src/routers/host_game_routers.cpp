#include "host_game_routers.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <utility>

#include "base/hex.hpp"
#include "base/json/record.hpp"
#include "base/little_endian.hpp"
#include "host_table_queries.hpp"
#include "platform/security/crypto.hpp"
#include "platform/files/machine_root.hpp"
#include "v1_client_service/gen2_failure_step.hpp"
#include "v1_client_service/service_event_log.hpp"
#include "v1_client_service/shared_routines.hpp"
#include "v1_client_service/stop_origin.hpp"
#include "v1_client_service/udp_destination_binder.hpp"

namespace quorvan::v1_client_service {


void release_shared_key_refs(ApplicationHolds& holds, const std::set<ApplicationKey>& keys) {
  holds.lane.call([&] {
    for (const auto& key : keys) {
      auto found = holds.counts.find(key);
      if (found == holds.counts.end()) continue;
      if (found->second <= 1) {
        holds.counts.erase(found);
      } else {
        --found->second;
      }
    }
  });
}

bool any_application_held(ApplicationHolds& holds, const std::set<ApplicationKey>& keys) {
  return holds.lane.call([&] {
    return std::any_of(keys.begin(), keys.end(),
                       [&](const ApplicationKey& key) { return holds.counts.contains(key); });
  });
}

GameRouter::~GameRouter() {
  stop.send(true);
  if (link) stop_game_router_link(*link);
  if (task && task->abort) task->abort();
  // The permit goes back and both watches close with the members.
}

namespace {

void publish(GameRouterSet& set, std::uint32_t id, std::string text) {
  if (set.publish_event) {
    set.publish_event(id, std::move(text));
  } else {
    publish_game_setup_event(id, std::move(text));
  }
}

std::shared_ptr<LockedAccountSession> session_of(const RoutingOwner& owner) {
  return owner ? owner->session : nullptr;
}

}  // namespace

GameRouterSet new_game_router_set(std::shared_ptr<TaskPermits> game_task_permits,
                                  std::shared_ptr<ApplicationHolds> application_holds,
                                  std::shared_ptr<ScopeRegistry> controller,
                                  GameRouterTaskStarter start_task) {
  GameRouterSet set;
  set.application_holds = std::move(application_holds);
  set.game_task_permits = std::move(game_task_permits);
  set.start_permits = std::make_shared<TaskPermits>(kRouterStartPermits);
  set.controller = std::move(controller);
  set.start_task = std::move(start_task);
  return set;
}

std::string game_plan_identity(const std::vector<api_types::ProcessMatcher>& matchers,
                               const std::optional<std::string>& text,
                               const std::vector<std::string>& first_texts,
                               std::vector<std::string> second_texts,
                               const std::array<std::uint8_t, 32>& digest, std::uint64_t number) {
  std::string bytes = base::json::write_json(matchers);
  if (text) bytes += base::json::write_json(*text);
  if (!first_texts.empty()) bytes += base::json::write_json(first_texts);
  std::sort(second_texts.begin(), second_texts.end());
  bytes += base::json::write_json(second_texts);
  bytes.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  base::append_le<std::uint64_t>(bytes, number);
  const auto hash = platform::sha256(std::string_view(bytes));
  return base::hex_encode(hash);
}

base::Status refresh_game_router(GameRouterSet& set, const AccountRouteKey& account,
                                 RoutingOwner owner, std::vector<GamePlanEntry> plans) {
  auto& table = set.routers[account];
  RouterPlanTable by_name;
  for (const auto& entry : plans) by_name.emplace(entry.game, &entry);

  const auto replaced = stale_router_slugs(table, by_name, owner);
  std::size_t needed = 0;
  for (const auto& [name, entry] : by_name) {
    if (!table.contains(name) ||
        std::find(replaced.begin(), replaced.end(), name) != replaced.end()) {
      ++needed;
    }
  }
  auto permits = reserve_game_task_permits(set.game_task_permits, needed);
  if (!permits) return base::fail(permits.error().message);

  for (const auto& name : replaced) table.at(name)->stop.send(true);
  for (const auto& name : replaced) {
    auto node = table.extract(name);
    auto router = std::move(node.mapped());
    if (set.controller) {
      set.controller->stop_session_scopes_for_keys(router->applications, session_of(router->owner));
    }
    retire_game_router(set, std::move(router));
  }

  for (auto& entry : plans) {
    if (table.contains(entry.game)) continue;
    auto router = std::make_unique<GameRouter>();
    router->first_texts = std::move(entry.first_texts);
    router->second_texts = std::move(entry.second_texts);
    router->text = std::move(entry.text);
    router->identity = std::move(entry.identity);
    router->destination_plans = std::move(entry.destination_plans);
    // The first family's plan (IPv4 before IPv6) places the router's new UDP destinations.
    router->link = game_router_link(router->destination_plans);
    router->start = std::move(entry.start);
    router->deadline = std::move(entry.deadline);
    router->owner = owner;
    router->applications = std::move(entry.applications);
    // One of the permits taken above; the rest go back on return.
    router->permit = std::move(permits->back());
    permits->pop_back();
    table.emplace(entry.game, std::move(router));
  }
  review_game_setup_progress(set);
  return {};
}

void retire_game_router(GameRouterSet& set, std::unique_ptr<GameRouter> router) {
  router->stop.send(true);
  // A scope's worker that still holds the link chooses no exit for a retired router.
  if (router->link) stop_game_router_link(*router->link);
  std::optional<ControllerTask> task = std::move(router->task);
  router->task.reset();
  auto applications = router->applications;
  if (set.application_holds) {
    set.application_holds->lane.call([&, holds = set.application_holds.get()] {
      for (const auto& key : applications) ++holds->counts[key];
    });
  }
  const RetiredSlot slot = task ? RetiredSlot::own_task : RetiredSlot::empty;
  set.retired.push_back(
      RetiredGameRouter{std::move(router), std::move(applications), std::move(task), slot});
}

namespace {

void drop_outcomes_of_gone_owners(GameRouterSet& set) {
  for (auto& [account, outcomes] : set.setup_outcomes) {
    std::erase_if(outcomes, [](const auto& entry) { return entry.second.owner.expired(); });
  }
}

// Stops and retires the named routers of one account's table, in the names' order.
void retire_named_routers(GameRouterSet& set, GameRouterTable& table,
                          const std::vector<std::string>& names) {
  for (const auto& name : names) table.at(name)->stop.send(true);
  std::vector<std::unique_ptr<GameRouter>> taken;
  for (const auto& name : names) {
    auto found = table.find(name);
    taken.push_back(std::move(found->second));
    table.erase(found);
  }
  for (auto& router : taken) {
    if (set.controller) {
      set.controller->stop_session_scopes_for_keys(router->applications,
                                                   session_of(router->owner));
    }
    retire_game_router(set, std::move(router));
  }
}

}  // namespace

void detach_session_from_host(GameRouterSet& set, const RoutingOwner& owner) {
  for (auto& [account, outcomes] : set.setup_outcomes) {
    std::erase_if(outcomes,
                  [&](const auto& entry) { return entry.second.owner.lock() == owner; });
  }
  drop_outcomes_of_gone_owners(set);
  for (auto& [account, table] : set.routers) {
    retire_named_routers(set, table, session_router_slugs(table, owner));
  }
}

void retire_routers_outside_selection(GameRouterSet& set, const AccountRouteKey& account,
                                      const std::set<std::string>& kept,
                                      const RoutingOwner& owner) {
  if (auto table = set.routers.find(account); table != set.routers.end()) {
    retire_named_routers(set, table->second,
                         session_router_slugs_outside(table->second, owner, kept));
  }
  if (auto outcomes = set.setup_outcomes.find(account); outcomes != set.setup_outcomes.end()) {
    std::erase_if(outcomes->second,
                  [&](const auto& entry) { return !kept.contains(entry.first); });
  }
  drop_outcomes_of_gone_owners(set);
}

api_types::V1Gen2Notice index_entries_by_digest(GameRouterSet& set, const AccountRouteKey& account,
                                                const RoutingOwner& owner) {
  struct Summary {
    std::string wait_reason;  // empty: none
    bool held = false;
    bool previous_owner_waiting = false;
    bool game_files_waiting = false;
  };
  std::map<std::string, Summary> summaries;
  if (auto table = set.routers.find(account); table != set.routers.end()) {
    for (const auto& [name, router] : table->second) {
      Summary summary;
      summary.held = router->start && set.application_holds &&
                     any_application_held(*set.application_holds, router->applications);
      // Another owner's router says nothing of its waits to this owner.
      if (router->owner == owner) {
        summary.wait_reason = router->state->borrow();
        summary.previous_owner_waiting = router->flags.previous_owner_waiting->load();
        summary.game_files_waiting = router->flags.game_files_waiting->load();
      }
      summaries.emplace(name, std::move(summary));
    }
  }
  std::vector<NoticeGameRecord> records;
  records.reserve(summaries.size());
  for (const auto& [name, summary] : summaries) {
    records.push_back({name, summary.wait_reason.size(),
                       static_cast<std::uint8_t>(summary.game_files_waiting ? 1 : 0)});
  }
  api_types::V1Gen2Notice notice;
  notice.game_files_changing = flagged_texts(records);
  notice.playing_direct = texts_outside_list(records, notice.game_files_changing);
  for (const auto& name : notice.playing_direct) {
    notice.direct_reasons.emplace(name, summaries.at(name).wait_reason);
  }
  std::set<std::string> listed(notice.game_files_changing.begin(),
                               notice.game_files_changing.end());
  listed.insert(notice.playing_direct.begin(), notice.playing_direct.end());
  const SetupOutcomeTable* outcomes = nullptr;
  if (auto found = set.setup_outcomes.find(account); found != set.setup_outcomes.end()) {
    outcomes = &found->second;
  }
  auto owned = [&](const GameSetupOutcome& outcome) { return outcome.owner.lock() == owner; };
  std::set<std::string> resume;
  if (outcomes) {
    for (const auto& [name, outcome] : *outcomes) {
      if (owned(outcome) && outcome.first_flag) resume.insert(name);
    }
  }
  for (const auto& [name, summary] : summaries) {
    if (summary.held || summary.previous_owner_waiting) resume.insert(name);
  }
  notice.close_game_to_resume =
      texts_in_neither(std::move(resume), notice.game_files_changing, notice.playing_direct);
  listed.insert(notice.close_game_to_resume.begin(), notice.close_game_to_resume.end());
  if (outcomes) {
    for (const auto& [name, outcome] : *outcomes) {
      if (owned(outcome) && outcome.second_flag && !summaries.contains(name) &&
          !listed.contains(name)) {
        notice.game_files_missing.push_back(name);
      }
    }
  }
  notice.stopping_in_background =
      !set.retired.empty() ||
      std::any_of(set.omitted_retirements.begin(), set.omitted_retirements.end(),
                  [](const auto& done) { return !retirement_watch_done(done); });
  return notice;
}

std::vector<api_types::V1Gen2SetupFailure> account_setup_failures(const GameRouterSet& set,
                                                                  const AccountRouteKey& account) {
  std::vector<api_types::V1Gen2SetupFailure> failures;
  auto found = set.setup_outcomes.find(account);
  if (found == set.setup_outcomes.end()) return failures;
  for (const auto& [name, outcome] : found->second) {
    if (!outcome.failure) continue;
    const GameSetupFailure& failure = *outcome.failure;
    api_types::V1Gen2SetupFailure reported;
    reported.slug = name;
    reported.step = failure.step;
    reported.native = failure.native;
    reported.ntstatus = failure.ntstatus;
    reported.attempts = outcome.attempt;
    reported.driver_step = failure.driver_step;
    reported.driver_status = failure.driver_status;
    if (failure.stop) {
      reported.stop_origin = api_types::V1Gen2StopOrigin{
          std::string(stop_origin_label(static_cast<StopOriginKind>(failure.stop->origin))),
          std::string(stop_operation_label(static_cast<StopOperation>(failure.stop->operation))),
          failure.stop->ntstatus, failure.stop->win32};
    }
    failures.push_back(std::move(reported));
  }
  return failures;
}

void review_game_setup_progress(GameRouterSet& set) {
  for (auto& [account, table] : set.routers) {
    for (auto& [name, router] : table) {
      if (!router->start) continue;
      if (set.application_holds &&
          any_application_held(*set.application_holds, router->applications)) {
        if (!router->waiting_reported) {
          router->waiting_reported = true;
          publish(set, event_id::kGameSetupInformation,
                  "Gen2 game setup waiting game=" + name + " reason=previous_owner_retiring pid=" +
                      std::to_string(platform::current_process_id()));
        }
        continue;
      }
      GameStartRecord start = std::move(*router->start);
      router->start.reset();
      if (!set.start_task) continue;
      auto stop = router->stop.subscribe();
      router->task = set.start_task(GameRouterStart{
          std::move(start), set.controller, router->owner, router->failure, std::move(stop),
          set.start_permits, router->flags, router->state, router->link});
    }
  }
}

namespace {

// The failure's compact code: its step in two decimal digits, then its NTSTATUS (or else its
// Windows error) in eight hexadecimal digits, then its driver step in four and a non-zero
// driver status in eight, the parts joined with "-" and "/".
std::string setup_failure_code(const GameSetupFailure& failure) {
  char text[48];
  std::snprintf(text, sizeof text, "%02u", static_cast<unsigned>(failure.step));
  std::string code = text;
  if (const auto& status = failure.ntstatus ? failure.ntstatus : failure.native) {
    std::snprintf(text, sizeof text, "-%08X", *status);
    code += text;
  }
  if (failure.driver_step) {
    std::snprintf(text, sizeof text, "-%04X", static_cast<unsigned>(*failure.driver_step));
    code += text;
    if (failure.driver_status && *failure.driver_status != 0) {
      std::snprintf(text, sizeof text, "/%08X", *failure.driver_status);
      code += text;
    }
  }
  return code;
}

}  // namespace

std::string format_game_setup_failed_event(const std::string& game, const GameSetupFailure& failure,
                                           std::uint16_t attempt, std::uint32_t pid) {
  std::string text = "Gen2 game setup failed game=" + game;
  text += " code=" + setup_failure_code(failure);
  text += " step=" + std::string(name_gen2_failure_step(failure.step));
  text += " native=" + base::hex_or_none(failure.native, 8);
  text += " ntstatus=" + base::hex_or_none(failure.ntstatus, 8);
  text += " driver_step=" +
          base::hex_or_none(failure.driver_step ? std::optional<std::uint32_t>(*failure.driver_step)
                                                : std::nullopt,
                            4);
  text += " driver_status=" + base::hex_or_none(failure.driver_status, 8);
  text += " attempt=" + std::to_string(attempt);
  text += " pid=" + std::to_string(pid);
  return text;
}

void reap_ended_game_routers(GameRouterSet& set) {
  for (auto& [account, table] : set.routers) {
    for (const auto& name : idle_router_slugs(table)) {
      auto node = table.extract(name);
      auto router = std::move(node.mapped());
      // A router asked to stop, or one whose task never ran, has nothing to report; nor has one
      // whose run ended because its scopes were asked to stop.
      if (!router->stop.borrow() && router->task) {
        // The task has ended (an idle router's), so its failure is written whole.
        std::optional<GameSetupFailure> failure =
            std::exchange(router->failure->failure, std::nullopt);
        if (!failure) failure = GameSetupFailure{};
        // Scopes stopped on request (a Direct) ended the run as the router's own stop would.
        if (ended_on_requested_stop(*failure)) {
          retire_game_router(set, std::move(router));
          continue;
        }
        const bool files_missing = router->flags.files_missing->load();
        const auto reported = *failure;
        const auto attempt = next_named_entry_revision(
            set.setup_outcomes, account, name, router->identity, router->owner, std::move(failure),
            router->flags.outcome_first->load(), files_missing);
        const auto pid = platform::current_process_id();
        if (files_missing) {
          publish(set, event_id::kGameSetupInformation,
                  "Gen2 game setup ended game=" + name +
                      " reason=game_files_missing pid=" + std::to_string(pid));
        } else {
          publish(set, event_id::kGameSetupFailed,
                  format_game_setup_failed_event(name, reported, attempt, pid));
        }
      }
      retire_game_router(set, std::move(router));
    }
  }
}

bool game_routers_idle(GameRouterSet& set) {
  for (const auto& [account, table] : set.routers) {
    if (!table.empty()) return false;
  }
  if (!set.retired.empty()) return false;
  return std::none_of(set.omitted_retirements.begin(), set.omitted_retirements.end(),
                      [](const auto& done) { return !retirement_watch_done(done); });
}

void prune_omitted_retirements(GameRouterSet& set) {
  std::erase_if(set.omitted_retirements, [](const base::Broadcast<bool>::Receiver& watch) {
    if (watch.borrow()) return true;
    if (!watch.sender_gone()) return false;
    log_omitted_retirement_incomplete();
    return true;
  });
}

void retire_every_game_router(GameRouterSet& set) {
  std::vector<std::unique_ptr<GameRouter>> collected;
  for (auto& [account, table] : set.routers) {
    for (auto& [name, router] : table) {
      router->stop.send(true);
      if (set.controller) {
        set.controller->stop_session_scopes_for_keys(router->applications,
                                                     session_of(router->owner));
      }
      collected.push_back(std::move(router));
    }
    table.clear();
  }
  for (auto& router : collected) retire_game_router(set, std::move(router));
}

PendingPlanRequest retire_all_game_routers(
    GameRouterSet& set, LocalSessionTable& accounts,
    std::shared_ptr<const ConfigurationSnapshot> configuration, PendingPlanRequest previous) {
  std::vector<OwnerSelection> owners;
  if (previous.mode != PlanRequestMode::none) owners = std::move(previous.owners);
  for (const auto& [account, table] : set.routers) {
    for (const auto& named : table) {
      const std::string& name = named.first;
      const GameRouter& router_ref = *named.second;
      auto owner = std::find_if(owners.begin(), owners.end(), [&](const OwnerSelection& o) {
        return o.owner == router_ref.owner;
      });
      if (owner == owners.end()) {
        owners.push_back(OwnerSelection{router_ref.owner, {}});
        owner = std::prev(owners.end());
      }
      std::erase_if(owner->games, [&](const OwnerGame& game) { return game.game == name; });
      owner->games.push_back(
          OwnerGame{name, router_ref.text, router_ref.first_texts, router_ref.second_texts});
    }
  }
  retire_every_game_router(set);
  // No router is left for any owner, so each owner's plans are emptied; a refusal is dropped.
  for (const auto& owner : owners) {
    if (owner.owner) (void)replace_account_destination_plans(accounts, *owner.owner, {});
  }
  return PendingPlanRequest{PlanRequestMode::next, 0, std::move(owners), std::move(configuration)};
}

std::uint16_t next_named_entry_revision(std::map<AccountRouteKey, SetupOutcomeTable>& outcomes,
                                        const AccountRouteKey& account, const std::string& game,
                                        const std::optional<std::string>& identity,
                                        const RoutingOwner& owner,
                                        std::optional<GameSetupFailure> failure, bool first_flag,
                                        bool second_flag) {
  auto& table = outcomes[account];
  std::uint16_t attempt = 1;
  auto found = table.find(game);
  if (found != table.end()) {
    auto previous_owner = found->second.owner.lock();
    if (previous_owner && previous_owner == owner && found->second.identity == identity) {
      const auto previous = found->second.attempt;
      attempt = previous == std::numeric_limits<std::uint16_t>::max()
                    ? previous
                    : static_cast<std::uint16_t>(previous + 1);
    }
  } else if (table.size() >= kMostSetupOutcomes) {
    table.erase(table.begin());
  }
  table.insert_or_assign(game, GameSetupOutcome{std::move(failure), owner, identity, attempt,
                                                first_flag, second_flag});
  return attempt;
}

}  // namespace quorvan::v1_client_service
