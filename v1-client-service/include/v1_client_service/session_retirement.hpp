#pragma once

// Taking an account session entry out of service for good: every holder sees it retired at once
// (its running flag and the session's stop signal), its periodic task is cancelled and collected,
// the session is stopped under its lock, and its watcher task, already told to end, is waited for.

#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "v1_client_service/account_session.hpp"

namespace quorvan::v1_client_service {

// A background task of a session; its body receives the cancellation token.
class SessionTask {
 public:
  template <class Body>
  explicit SessionTask(Body&& body) : thread_(std::forward<Body>(body)) {}
  void cancel() { thread_.request_stop(); }
  void wait() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::jthread thread_;
};

// The session and the lock its routines run under.
struct LockedAccountSession {
  std::mutex lock;
  AccountSession session;
};

// The session's tasks wait for its stop on the session's own stop signal.
struct AccountSessionEntry {
  std::shared_ptr<LockedAccountSession> session;
  std::shared_ptr<std::atomic<bool>> running;
  std::optional<SessionTask> periodic_task;
  std::optional<SessionTask> watcher_task;
};

// Blocks until both tasks have ended; holds no lock while it waits for them.
void retire_account_session_entry(AccountSessionEntry& entry);

}  // namespace quorvan::v1_client_service
