#include "host_router_retirement.hpp"

#include <chrono>
#include <utility>

#include "base/async_wait.hpp"
#include "v1_client_service/host_flag_waits.hpp"
#include "v1_client_service/scope_record.hpp"
#include "v1_client_service/selection_retirement.hpp"

namespace quorvan::v1_client_service {

namespace {

bool task_ended(const ControllerTask& task) {
  return !task.finished || task.finished.borrow() || task.finished.sender_gone();
}

// A task ends normally when it reported true before its sender went.
bool ended_normally(const ControllerTask& task) {
  return task.finished && task.finished.borrow();
}

}  // namespace

boost::asio::awaitable<void> stop_entry_scopes_task(std::shared_ptr<Gen2Controller> controller,
                                                    std::shared_ptr<LockedAccountSession> owner,
                                                    std::set<ApplicationKey> keys) {
  SelectionRetirement given_up;
  given_up.selections = selections_of_session_for_keys(*controller, owner, keys);
  given_up.controller = controller;
  given_up.blocking = controller->blocking_spawner();
  auto scopes = controller->scopes_of_session_for_keys(keys, owner);
  for (auto& entry : scopes) request_scope_stop(*entry.scope);
  for (auto& entry : scopes) {
    auto forgotten = forget_scope_once_retired(*controller, entry.scope->number, entry.retired);
    co_await std::move(forgotten);
  }
  // The driver lets the owner's selections of these games go once their scopes have retired.
  auto retiring = retire_selections_task(std::move(given_up));
  co_await std::move(retiring);
}

boost::asio::awaitable<void> forget_scope_once_retired(Gen2Controller& controller,
                                                       std::uint64_t number,
                                                       base::Broadcast<bool>::Receiver retired) {
  co_await wait_scope_status_change(std::move(retired));
  (void)controller.forget_retired_scope(number);
}

boost::asio::awaitable<void> drain_retired_game_routers(std::vector<RetiredGameRouter> retired,
                                                        std::shared_ptr<ApplicationHolds> holds,
                                                        EntryScopeStopStarter start_stop) {
  auto waker = std::make_shared<Waker>();
  for (auto& record : retired) {
    if (record.task && record.task->finished) record.task->finished.add_waker(waker);
  }
  while (!retired.empty()) {
    std::size_t i = 0;
    while (i < retired.size()) {
      auto& record = retired[i];
      const bool has_task = record.slot != RetiredSlot::empty && record.task;
      if (has_task && !task_ended(*record.task)) {
        ++i;
        continue;
      }
      if (has_task) {
        const bool own_task = record.slot == RetiredSlot::own_task;
        const bool normal = ended_normally(*record.task);
        record.task.reset();
        record.slot = RetiredSlot::empty;
        if (own_task || !normal) {
          // The router's own end never suffices: its scopes are stopped and waited for first.
          record.task = start_stop(record);
          record.slot = RetiredSlot::stop_task;
          if (record.task->finished) record.task->finished.add_waker(waker);
          ++i;
          continue;
        }
      }
      // Removed by moving the last record into its place, which the scan examines next.
      release_shared_key_refs(*holds, record.applications);
      if (i != retired.size() - 1) record = std::move(retired.back());
      retired.pop_back();
    }
    if (retired.empty()) break;
    // Woken by the end of any pending task rather than by re-reading the list on a timer.
    co_await base::wait_notified(waker, base::kNoDeadline);
  }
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
