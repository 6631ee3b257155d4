#pragma once

// A host actor's routing accounts: the account session of each principal key with its activity
// record and stop flag, and what the actor does to all of them on a power resume, a logoff and
// its shutdown.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "v1_client_service/gen2_controller.hpp"
#include "v1_client_service/host_sync.hpp"
#include "v1_client_service/principal_request.hpp"
#include "v1_client_service/session_retirement.hpp"

namespace quorvan::v1_client_service {

struct RoutingAccountHandles {
  std::shared_ptr<LockedAccountSession> session;
  std::shared_ptr<AccountActivity> activity;
  StopFlag::Sender stop{false};
  // The account's two tasks. The second works on the session state; whoever retires the session
  // first takes it out, and the state is then theirs to reset.
  std::optional<ControllerTask> account_task;
  std::optional<ControllerTask> session_task;
};

using RoutingAccountTable = std::map<AccountRouteKey, RoutingAccountHandles>;

// Hands one job to the runtime's blocking pool; false when the pool takes no more work.
using BlockingSpawner = std::function<bool(std::function<void()>)>;

// One expiry check of each active account's session, each a job of the blocking pool (it waits
// for the session's lock); how many started.
std::size_t start_account_session_checks(const RoutingAccountTable& table,
                                         const BlockingSpawner& spawn_blocking);
// Every account: activity cleared, stop set.
void request_account_sessions_stop(RoutingAccountTable& table);
// One account ended: activity cleared, stop set, and the session stopped under its lock.
void stop_local_account_session(RoutingAccountHandles& account);

// What dropping one account's handles does, without waiting: activity cleared, stop set, both
// tasks aborted and, while the second task was still held, the session state reset (activity
// off, stop set, stopped). A session lock some other task holds defers the reset to a job of the
// blocking pool that waits for it; with no pool to take it the state keeps its values until its
// last holder lets it go.
void release_routing_account(RoutingAccountHandles handles, const BlockingSpawner& spawn_blocking);
// The deferred reset: waits for the session's lock, then resets its state.
void finish_routing_account_release(const std::shared_ptr<LockedAccountSession>& session);

}  // namespace quorvan::v1_client_service
