#include "v1_client_service/session_retirement.hpp"

namespace quorvan::v1_client_service {

void retire_account_session_entry(AccountSessionEntry& entry) {
  if (entry.running) entry.running->exchange(false, std::memory_order_acq_rel);
  if (entry.stop_watch) entry.stop_watch->modify([](StopState& state) { state.stopped = true; });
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
