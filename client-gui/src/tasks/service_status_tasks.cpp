#include "client_gui/tasks/service_status_tasks.hpp"

#include "client_core/service/local_command_client.hpp"
#include "client_gui/tasks/backend_requests.hpp"

namespace quorvan::client_gui {

namespace asio = boost::asio;
namespace at = api_types;
namespace cc = client_core;

namespace {

// One "status" under the held lock: the route client takes a status in (when `observe` holds and
// a device id is known) under the generation read before the command; the status, or the failure.
asio::awaitable<base::Result<at::V1ServiceStatus>> status_under_lock(
    cc::ClientContext& context, const RouteTasksHandle& route_tasks, bool observe) {
  const std::uint64_t generation = cc::current_route_generation(context.route_client);
  const at::V1ServiceCommand status_command{at::V1ServiceCommand::Status{}};
  auto sending = cc::send_service_command(context.local_service_base, context.ipc_token,
                                          status_command);
  auto status = co_await std::move(sending);
  if (status && observe && context.device_id && route_tasks) {
    auto proving = device_proof_of(context);
    const cc::DeviceProof proof = co_await std::move(proving);
    cc::schedule_v1_route_requests(*route_tasks, context.route_client, *status, *context.device_id,
                                   proof.install_key_hash, generation);
  }
  co_return std::move(status);
}

base::Result<cc::RouteSummary> summary_of(const base::Result<at::V1ServiceStatus>& status) {
  if (!status) return base::fail(status.error());
  return cc::summarize_route_status(*status);
}

}  // namespace

asio::awaitable<void> refresh_service_status_task(
    SharedContextHandle context, RouteTasksHandle route_tasks, ServiceEventPost post,
    std::shared_ptr<const std::atomic<bool>> skip_route_observation,
    std::optional<std::uint64_t> request) {
  base::Result<cc::RouteSummary> summary = base::fail("status not asked");
  {
    auto locking = context->lock();
    auto held = co_await std::move(locking);
    const bool observe = !(skip_route_observation && skip_route_observation->load());
    auto asking = status_under_lock(*held, route_tasks, observe);
    auto status = co_await std::move(asking);
    if (status) post(service_event::SnapshotMade{cc::make_service_status_snapshot(*status)});
    summary = summary_of(status);
  }
  post(service_event::StatusRefreshed{std::move(summary), request});
}

asio::awaitable<void> route_status_check_task(SharedContextHandle context,
                                              RouteTasksHandle route_tasks,
                                              ServiceEventPost post) {
  base::Result<cc::RouteSummary> summary = base::fail("status not asked");
  {
    auto locking = context->lock();
    auto held = co_await std::move(locking);
    auto asking = status_under_lock(*held, route_tasks, true);
    auto status = co_await std::move(asking);
    summary = summary_of(status);
  }
  post(service_event::RouteStatusChecked{std::move(summary)});
}

asio::awaitable<void> release_game_watch_task(std::shared_ptr<const LocalServiceTarget> target,
                                              std::uint64_t revision, ServiceEventPost post) {
  const at::V1ServiceCommand release{at::V1ServiceCommand::WatchGames{revision, {}, 0}};
  auto sending = cc::send_service_command(target->base, target->token, release);
  auto answered = co_await std::move(sending);
  service_event::GameWatchReleased event;
  event.revision = revision;
  if (answered) {
    event.answer = std::move(answered).value();
  } else {
    event.answer = std::move(answered).error().message;
  }
  post(std::move(event));
}

}  // namespace quorvan::client_gui
