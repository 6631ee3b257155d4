#include "v1_client_service/host_session_reaper.hpp"

#include <vector>

#include "v1_client_service/scope_session_retirement.hpp"

namespace quorvan::v1_client_service {

namespace {

bool session_ended(const LocalAccountEntry& entry) {
  if (!entry.activity || !entry.activity->active.load()) return true;
  if (!entry.account || !entry.account->session) return true;
  auto& locked = *entry.account->session;
  std::lock_guard lock(locked.lock);
  return locked.session.stopped || !locked.session.running || !locked.session.running->load();
}

}  // namespace

void reap_local_account_sessions(Gen2Host& host, Gen2Controller& controller,
                                 const BlockingSpawner& blocking) {
  const auto keys = host.with_tables([](auto& accounts, auto&) {
    std::vector<AccountRouteKey> copied;
    copied.reserve(accounts.size());
    for (const auto& [key, entry] : accounts) copied.push_back(key);
    return copied;
  });
  for (const auto& key : keys) {
    // A copy of the entry's handles: nothing below holds the table's lock.
    auto entry = host.with_tables([&](auto& accounts, auto&) -> std::optional<LocalAccountEntry> {
      auto found = accounts.find(key);
      if (found == accounts.end()) return std::nullopt;
      return found->second;
    });
    if (!entry || !session_ended(*entry)) continue;

    if (entry->activity) entry->activity->active.exchange(false);
    std::shared_ptr<LockedAccountSession> session =
        entry->account ? entry->account->session : nullptr;
    // Only the entry looked at is touched: a new sign-in may have replaced it meanwhile.
    auto still_ours = [&](const auto& accounts) {
      auto found = accounts.find(key);
      return found != accounts.end() && found->second.account == entry->account;
    };
    host.with_tables([&](auto& accounts, auto& registry) {
      if (!still_ours(accounts)) return;
      registry.current.erase(key);
      registry.unavailable.erase(key);
    });
    if (session) {
      host.sessions().detach_account_session(session);
      // The sweep does not wait for either to complete.
      // The retirement's task holds the controller, which the host shares.
      const auto& shared = host.inputs().controller;
      if (entry->start_task && blocking && shared.get() == &controller) {
        (void)retire_account_session(shared, session, blocking, entry->start_task);
      } else {
        controller.stop_scopes_of_session(session);
        (void)controller.stop_account_session(session);
      }
    }
    session.reset();
    host.with_tables([&](auto& accounts, auto&) {
      if (!still_ours(accounts)) return;
      // The stop ends the route refresh task; the principal's routing waits for it.
      host.keep_ending_route_refresh(key, entry->route_refresh_finished);
      accounts.erase(key);
    });
  }
}

}  // namespace quorvan::v1_client_service
