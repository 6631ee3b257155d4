#pragma once

// A host actor's routing accounts: the account session of each principal key with its activity
// record and stop flag, and what the actor does to all of them on a power resume, a logoff and
// its shutdown.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>

#include "v1_client_service/host_sync.hpp"
#include "v1_client_service/principal_request.hpp"
#include "v1_client_service/session_retirement.hpp"

namespace quorvan::v1_client_service {

struct RoutingAccountHandles {
  std::shared_ptr<LockedAccountSession> session;
  std::shared_ptr<AccountActivity> activity;
  StopFlag::Sender stop{false};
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

}  // namespace quorvan::v1_client_service
