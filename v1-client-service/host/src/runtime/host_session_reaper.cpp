#include "host_session_reaper.hpp"

#include <map>
#include <utility>
#include <vector>

#include "host_table_queries.hpp"
#include "platform/security/logon_session.hpp"
#include "v1_client_service/initial_route_plan.hpp"
#include "v1_client_service/scope_session_retirement.hpp"
#include "v1_client_service/selection_retirement.hpp"

namespace quorvan::v1_client_service {

namespace {

bool session_ended(const LocalSessionEntry& entry) {
  if (!entry.activity || !entry.activity->active.load()) return true;
  if (!entry.account || !entry.account->session) return true;
  // The caller's logon has ended with no logoff told: its session would otherwise hold its games'
  // scopes, and so keep the same games of the account's other logons from starting, for as long
  // as the service runs.
  if (!platform::logon_session_exists(entry.principal.logon_id)) return true;
  auto& locked = *entry.account->session;
  std::lock_guard lock(locked.lock);
  return locked.session.stopped || !locked.session.running || !locked.session.running->load();
}

boost::asio::awaitable<void> reported_retirement(
    SessionRetirementInputs inputs, SelectionRetirement selections,
    std::shared_ptr<base::Broadcast<bool>::Sender> finished) {
  co_await session_retirement_task(std::move(inputs));
  // The driver lets the session's selections go once its scopes have retired.
  auto unselecting = retire_selections_task(std::move(selections));
  co_await std::move(unselecting);
  finished->send(true);
}

}  // namespace

base::Broadcast<std::optional<bool>>::Receiver retire_account_session(
    const std::shared_ptr<Gen2Controller>& controller,
    const std::shared_ptr<LockedAccountSession>& session, BlockingSpawner blocking,
    const SessionTaskStarter& start) {
  auto finished = std::make_shared<base::Broadcast<bool>::Sender>(false);
  // Collected while the session's scopes are still registered: the stop below lets them go.
  SelectionRetirement selections;
  selections.selections = selections_of_session(*controller, session);
  selections.controller = controller;
  selections.blocking = blocking;
  // The retirement's own wait for the scopes is the session's stop: no second one is started.
  auto work = controller->begin_session_stop(session, finished->subscribe());
  SessionRetirementInputs inputs;
  for (auto& lease : controller->take_native_leases(session)) {
    inputs.native_leases.push_back(std::move(lease.release));
  }
  inputs.scopes = std::move(work.scopes);
  inputs.items = std::move(work.items);
  inputs.remove_retired_scopes = [controller, session] {
    for (const auto& entry : controller->scopes_of_session(session)) {
      (void)controller->forget_retired_scope(entry.scope->number);
    }
  };
  inputs.blocking = std::move(blocking);
  auto completion = std::make_shared<base::Broadcast<std::optional<bool>>::Sender>(std::nullopt);
  auto answer = completion->subscribe();
  inputs.completion = std::move(completion);
  // Waited for, never aborted: a release cut off at a wait would leave the lease with the driver.
  controller->spawn_controller_task(ControllerTask{finished->subscribe(), {}});
  start(reported_retirement(std::move(inputs), std::move(selections), std::move(finished)));
  return answer;
}

LocalSessionEntry take_local_session_entry(Gen2Host& host, LocalSessionTable& accounts,
                                           LocalSessionTable::iterator found) {
  LocalSessionEntry entry = std::move(found->second);
  if (entry.session_task)
    host.keep_ending_route_refresh(found->first, entry.session_task->finished);
  accounts.erase(found);
  return entry;
}

void retire_local_session_entry(Gen2Host& host, LocalSessionEntry entry,
                                const BlockingSpawner& blocking) {
  std::shared_ptr<LockedAccountSession> session = entry.account ? entry.account->session : nullptr;
  const auto start = entry.start_task;
  if (session) host.sessions().detach_account_session(session);
  release_routing_account(std::move(entry), blocking);
  const auto& controller = host.inputs().controller;
  if (!session || !controller) return;
  if (start && blocking) {
    (void)retire_account_session(controller, session, blocking, start);
  } else {
    // The sweep does not wait for the stop to complete.
    (void)controller->stop_account_session(session);
  }
}

std::vector<std::shared_ptr<Gen2AccountBackend>> reap_local_account_sessions(
    Gen2Host& host, const BlockingSpawner& blocking) {
  std::vector<std::shared_ptr<Gen2AccountBackend>> retired;
  // The entries already seen stopped, by the account they held then: those end without a wait
  // for their session's lock, unless a new sign-in has replaced them since.
  std::map<AccountRouteKey, std::shared_ptr<Gen2AccountBackend>> stopped;
  const auto keys = host.with_tables([&](auto& accounts, auto&) {
    std::vector<AccountRouteKey> copied;
    copied.reserve(accounts.size());
    for (const auto& [key, entry] : accounts) copied.push_back(key);
    for (const auto& key : stopped_session_keys(accounts)) stopped[key] = accounts.at(key).account;
    return copied;
  });
  for (const auto& key : keys) {
    // A copy of the entry's handles: its session's lock is taken with the table's released.
    auto entry = host.with_tables([&](auto& accounts, auto&) -> std::optional<LocalSessionEntry> {
      auto found = accounts.find(key);
      if (found == accounts.end()) return std::nullopt;
      return found->second;
    });
    if (!entry) continue;
    const auto seen = stopped.find(key);
    const bool seen_stopped = seen != stopped.end() && seen->second == entry->account;
    if (!seen_stopped && !session_ended(*entry)) continue;
    // Only the entry looked at is taken: a new sign-in may have replaced it meanwhile.
    auto taken =
        host.with_tables([&](auto& accounts, auto& registry) -> std::optional<LocalSessionEntry> {
          auto found = accounts.find(key);
          if (found == accounts.end() || found->second.account != entry->account)
            return std::nullopt;
          registry.current.erase(key);
          registry.unavailable.erase(key);
          return take_local_session_entry(host, accounts, found);
        });
    entry.reset();
    if (!taken) continue;
    if (taken->account) retired.push_back(taken->account);
    retire_local_session_entry(host, std::move(*taken), blocking);
  }
  return retired;
}

}  // namespace quorvan::v1_client_service
