#pragma once

// Two small shared objects: the deadline cell until which a scope (or a lease held for it)
// counts as live, and the registry of the account sessions that bound credentials, which drops
// retired sessions and tells whether any still runs.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "v1_client_service/account_session.hpp"
#include "v1_client_service/scope_lane.hpp"

namespace quorvan::v1_client_service {

// Set by the plan step that builds the entry, before the cell is shared, and only read after.
struct SharedDeadlineCell {
  std::optional<MonotonicInstant> deadline;
};

// True while the cell holds a deadline strictly later than `now`.
bool shared_deadline_pending(const SharedDeadlineCell& cell,
                             MonotonicInstant now = std::chrono::steady_clock::now());

// One registered session: its running flag and the session itself.
struct AccountSessionHandles {
  std::shared_ptr<std::atomic<bool>> running;
  std::shared_ptr<LockedAccountSession> session;
};

class AccountSessionRegistry {
 public:
  // Drops the retired entries, then appends this one.
  void register_account_session_handles(AccountSessionHandles handles);
  // Drops every entry of `session` (compared by identity).
  void detach_account_session(const std::shared_ptr<LockedAccountSession>& session);
  // Whether an entry remains once the retired ones are dropped.
  bool any_account_session_running();
  std::size_t size();

 private:
  void prune_retired();
  // Owns `entries_`: every principal's sign-in and the reaper ask it from their own strands.
  ScopeLane lane_;
  std::vector<AccountSessionHandles> entries_;
};

}  // namespace quorvan::v1_client_service
