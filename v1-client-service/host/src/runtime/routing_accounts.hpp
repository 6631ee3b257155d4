#pragma once

// The host's local session table: the entry of each principal's account session, keyed by the
// principal's account route key, with what the host does to an entry on a power resume, a
// logoff and when it lets the entry go.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "selection_targets.hpp"
#include "v1_client_service/account_route_refresh.hpp"
#include "v1_client_service/scope_port.hpp"
#include "v1_client_service/host_sync.hpp"
#include "v1_client_service/principal_request.hpp"

namespace quorvan::v1_client_service {

struct Gen2AccountBackend;  // initial_route_plan.hpp

// One principal's entry of the local session table.
struct LocalSessionEntry {
  CallerIdentity principal;
  std::shared_ptr<Gen2AccountBackend> account;
  std::shared_ptr<AccountActivity> activity;
  // The plans the account's games route by, the list the route refresh task updates.
  std::shared_ptr<AccountRoutePlanList> plans = std::make_shared<AccountRoutePlanList>();
  // The targets of the current selection, with their bound choices and validated plans, and the
  // account's plans of them (what keeps the list's entries alive while the selection holds).
  std::vector<DestinationTarget> targets;
  std::vector<std::shared_ptr<AccountRoutePlan>> selected_plans;
  // The session's task, its route refresh: it works on the session state and ends by itself
  // once the session stops. Whoever retires the session first takes it out, and the state is
  // then theirs to reset. Empty when none was started.
  std::optional<ControllerTask> session_task;
  // Starts the session's own tasks (its route refresh, its retirement) where the refresh runs;
  // empty when none was started.
  std::function<void(boost::asio::awaitable<void>)> start_task;

  bool running() const;
};

inline constexpr std::size_t kMostLocalAccounts = 8;

using LocalSessionTable = std::map<AccountRouteKey, LocalSessionEntry>;

// On a power resume: one expiry check of an active entry's session as a job of the blocking pool
// (it waits for the session's lock); whether one started.
bool start_account_session_check(const LocalSessionEntry& entry,
                                 const BlockingSpawner& spawn_blocking);
// On a logoff: the entry's activity cleared, which asks its retirement; the session itself is
// stopped by that.
void request_account_session_stop(LocalSessionEntry& entry);

// What letting one entry go does, without waiting: activity cleared and, while the session task
// is still held, that task aborted and the session's stop made visible to its holders (its
// running flag and stop signal) at once, then the state reset (stopped, its credential emptied)
// by a job of the blocking pool, which takes the session's lock there: the caller never waits
// for it. With no pool to take the job the state keeps its values until its last holder lets it
// go.
void release_routing_account(LocalSessionEntry entry, const BlockingSpawner& spawn_blocking);
// The deferred reset: waits for the session's lock, then resets its state.
void finish_routing_account_release(const std::shared_ptr<LockedAccountSession>& session);

}  // namespace quorvan::v1_client_service
