#include "host_router_retirement.hpp"

#include <chrono>
#include <utility>

#include "base/task_set.hpp"
#include "v1_client_service/host_flag_waits.hpp"
#include "v1_client_service/scope_record.hpp"

namespace quorvan::v1_client_service {

namespace {

// A task ends normally when it reported true before its sender went.
bool ended_normally(const ControllerTask& task) {
  return task.finished && task.finished.borrow();
}

}  // namespace

boost::asio::awaitable<void> forget_scope_once_retired(ScopeRegistry& controller,
                                                       std::uint64_t number,
                                                       base::Broadcast<bool>::Receiver retired) {
  co_await wait_scope_status_change(std::move(retired));
  (void)controller.forget_retired_scope(number);
}

namespace {

// A retired router's drain, a member of the drain's task set.
struct RetiredRouterDrained {};

// One retired router driven to its end: its pending task awaited; when that was the router's
// own task, or a scope stop task that did not end normally, a scope stop task is started and
// awaited in turn; then its application holds are released. Its own coroutine, so that a
// router whose stop is quick is released while another's stop still runs.
boost::asio::awaitable<RetiredRouterDrained> drain_retired_game_router(
    std::shared_ptr<RetiredGameRouter> record, std::shared_ptr<ApplicationHolds> holds,
    std::shared_ptr<const EntryScopeStopStarter> start_stop) {
  while (record->slot != RetiredSlot::empty && record->task) {
    // The router's own end never suffices: its scopes are stopped and waited for first.
    co_await wait_scope_status_change(record->task->finished);
    const bool again = record->slot == RetiredSlot::own_task || !ended_normally(*record->task);
    record->task.reset();
    record->slot = RetiredSlot::empty;
    if (!again) break;
    record->task = (*start_stop)(*record);
    record->slot = RetiredSlot::stop_task;
  }
  release_shared_key_refs(*holds, record->applications);
  co_return RetiredRouterDrained{};
}

}  // namespace

boost::asio::awaitable<void> drain_retired_game_routers(std::vector<RetiredGameRouter> retired,
                                                        std::shared_ptr<ApplicationHolds> holds,
                                                        EntryScopeStopStarter start_stop) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto starter = std::make_shared<const EntryScopeStopStarter>(std::move(start_stop));
  // The drain's executor is a strand: each router's drain runs on it, as the drain itself does.
  base::TaskSet<RetiredRouterDrained> drains(executor, base::TaskExecutor::serial);
  for (auto& record : retired) {
    drains.spawn(drain_retired_game_router(std::make_shared<RetiredGameRouter>(std::move(record)),
                                           holds, starter));
  }
  auto drained = drains.drain();
  co_await std::move(drained);
}

std::optional<boost::asio::awaitable<void>> release_game_router_set(
    GameRouterSet& set, EntryScopeStopStarter start_stop) {
  if (!set.controller) return std::nullopt;
  retire_every_game_router(set);
  set.controller.reset();
  if (set.retired.empty()) return std::nullopt;
  return drain_retired_game_routers(std::exchange(set.retired, {}), set.application_holds,
                                    std::move(start_stop));
}

}  // namespace quorvan::v1_client_service
