#include "v1_client_service/session_retirement.hpp"

namespace quorvan::v1_client_service {

void retire_account_session_entry(AccountSessionEntry& entry) {
  if (entry.running) entry.running->exchange(false, std::memory_order_acq_rel);
  // The stop signal's sender is made with the session and sends under its own lock, so it is
  // told before the session's lock is waited for.
  if (entry.session) entry.session->session.stop_signal.send(true);
  if (entry.periodic_task) {
    entry.periodic_task->cancel();
    entry.periodic_task->wait();
    entry.periodic_task.reset();
  }
  if (entry.session) {
    std::lock_guard guard(entry.session->lock);
    stop_account_session(entry.session->session);
  }
  if (entry.watcher_task) {
    entry.watcher_task->wait();
    entry.watcher_task.reset();
  }
}

}  // namespace quorvan::v1_client_service
