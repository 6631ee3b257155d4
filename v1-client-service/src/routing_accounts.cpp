#include "v1_client_service/routing_accounts.hpp"

namespace quorvan::v1_client_service {

std::size_t start_account_session_checks(const RoutingAccountTable& table,
                                         const BlockingSpawner& spawn_blocking) {
  std::size_t started = 0;
  for (const auto& [key, account] : table) {
    if (!account.activity || !account.activity->active.load() || !account.session) continue;
    bool taken = spawn_blocking([session = account.session] {
      std::lock_guard lock(session->lock);
      // A proof past its grace stops the session; the result is read by its holders.
      (void)check_account_session_expiry(session->session);
    });
    if (taken) ++started;
  }
  return started;
}

void request_account_sessions_stop(RoutingAccountTable& table) {
  for (auto& [key, account] : table) {
    if (account.activity) account.activity->active = false;
    account.stop.send(true);
  }
}

void stop_local_account_session(RoutingAccountHandles& account) {
  if (account.activity) account.activity->active = false;
  account.stop.send(true);
  if (!account.session) return;
  std::lock_guard lock(account.session->lock);
  stop_account_session(account.session->session);
}

}  // namespace quorvan::v1_client_service
