#include "host_session_reaper.hpp"

#include <map>
#include <utility>
#include <vector>

#include "host_table_queries.hpp"
#include "platform/security/logon_session.hpp"
#include "v1_client_service/initial_route_plan.hpp"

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

}  // namespace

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
    (void)controller->retire_account_session(session, blocking, start);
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
