#pragma once

// The shell's short tasks over the first-generation route service's local command interface:
// the status refresh (with or without a request number of the shell's), the route status check
// and the game-watch release. Each sends one command and hands its outcome to the shell as one
// event, after releasing the client context. In the product the context is isolated, so each
// ends with the connect failure.

#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "api_types/status/service_status.hpp"
#include "base/result.hpp"
#include "client_core/routing/route_request_task.hpp"
#include "client_core/routing/route_summary.hpp"
#include "client_core/service/service_status_snapshot.hpp"
#include "client_gui/tasks/shared_context.hpp"
#include "route_rules/api_url.hpp"

namespace quorvan::client_gui {

namespace service_event {
// The display snapshot of a status received; always before its task's result.
struct SnapshotMade {
  client_core::ServiceStatusSnapshot snapshot;
};
// A status refresh's result; `request` is the shell's number when it numbered the refresh.
struct StatusRefreshed {
  base::Result<client_core::RouteSummary> summary;
  std::optional<std::uint64_t> request;
};
struct RouteStatusChecked {
  base::Result<client_core::RouteSummary> summary;
};
// The service's answer to the release, or the failure's text.
struct GameWatchReleased {
  std::uint64_t revision = 0;
  std::variant<api_types::V1ServiceStatus, std::string> answer;
};
}  // namespace service_event

using ServiceEvent =
    std::variant<service_event::SnapshotMade, service_event::StatusRefreshed,
                 service_event::RouteStatusChecked, service_event::GameWatchReleased>;
// Hands one event to the shell; an event for a shell that has gone is dropped there.
using ServiceEventPost = std::function<void(ServiceEvent)>;

// Where the route client takes the statuses in: the route request tasks it starts from them.
using RouteTasksHandle = std::shared_ptr<client_core::RouteRequestTasks>;

// The status refresh: under the context's lock, "status" is sent; a status is handed to the
// route client (unless `skip_route_observation` is set, or the context holds no device id) under
// the route generation read before the command, its snapshot is posted, and after the lock the
// summary or the failure. `request` is the shell's number of the refresh, if it gave one.
boost::asio::awaitable<void> refresh_service_status_task(
    SharedContextHandle context, RouteTasksHandle route_tasks, ServiceEventPost post,
    std::shared_ptr<const std::atomic<bool>> skip_route_observation,
    std::optional<std::uint64_t> request = std::nullopt);

// The route status check: the refresh without a snapshot event or a flag, its one event the
// summary or the failure.
boost::asio::awaitable<void> route_status_check_task(SharedContextHandle context,
                                                     RouteTasksHandle route_tasks,
                                                     ServiceEventPost post);

// Where the release is sent: the context's local service base and token, copied.
struct LocalServiceTarget {
  route_rules::ApiUrl base;
  std::string token;
};
// No game is watched any more under `revision`: "watch_games" with no games and no lease, sent
// without the context's lock; the event carries the revision whatever the answer.
boost::asio::awaitable<void> release_game_watch_task(
    std::shared_ptr<const LocalServiceTarget> target, std::uint64_t revision,
    ServiceEventPost post);

}  // namespace quorvan::client_gui
