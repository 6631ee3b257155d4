#include "v1_client_service/routing_accounts.hpp"

#include <mutex>
#include <utility>

namespace quorvan::v1_client_service {

namespace {

void abort_task(std::optional<ControllerTask>& task) {
  if (task && task->abort) task->abort();
  task.reset();
}

}  // namespace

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

void release_routing_account(RoutingAccountHandles handles, const BlockingSpawner& spawn_blocking) {
  if (handles.activity) handles.activity->active = false;
  handles.stop.send(true);
  abort_task(handles.account_task);
  if (!handles.session_task) return;
  abort_task(handles.session_task);
  auto session = std::move(handles.session);
  if (!session) return;
  std::unique_lock lock(session->lock, std::try_to_lock);
  if (lock.owns_lock()) {
    stop_account_session(session->session);
    return;
  }
  lock = {};
  // Never waits here: the holder of the lock may be the very task dropping the handles.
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
