#include "routing_accounts.hpp"

#include <mutex>
#include <utility>

#include "v1_client_service/initial_route_plan.hpp"

namespace quorvan::v1_client_service {

bool LocalSessionEntry::running() const {
  if (!account || !account->session) return false;
  return account->session->session.running && account->session->session.running->load();
}

bool start_account_session_check(const LocalSessionEntry& entry,
                                 const BlockingSpawner& spawn_blocking) {
  if (!entry.activity || !entry.activity->active.load() || !entry.account ||
      !entry.account->session || !spawn_blocking) {
    return false;
  }
  return spawn_blocking([session = entry.account->session] {
    std::lock_guard lock(session->lock);
    // A proof past its grace stops the session; the result is read by its holders.
    (void)check_account_session_expiry(session->session);
  });
}

void request_account_session_stop(LocalSessionEntry& entry) {
  if (entry.activity) entry.activity->active = false;
}

void release_routing_account(LocalSessionEntry entry, const BlockingSpawner& spawn_blocking) {
  if (entry.activity) entry.activity->active = false;
  if (!entry.session_task) return;
  if (entry.session_task->abort) entry.session_task->abort();
  entry.session_task.reset();
  auto session = entry.account ? entry.account->session : nullptr;
  if (!session) return;
  // The running flag and the stop signal take no session lock: the session's tasks see the stop
  // at once, whoever holds the lock.
  if (session->session.running) session->session.running->exchange(false);
  session->session.stop_signal.send(true);
  // Never waits here for the lock: its holder may be the very task letting the entry go.
  if (spawn_blocking) {
    (void)spawn_blocking([session] { finish_routing_account_release(session); });
  }
}

void finish_routing_account_release(const std::shared_ptr<LockedAccountSession>& session) {
  if (!session) return;
  std::lock_guard lock(session->lock);
  stop_account_session(session->session);
}

}  // namespace quorvan::v1_client_service
