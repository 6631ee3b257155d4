#pragma once

// The tasks one owner runs, each on the executor the owner names (the session's path tasks must
// share the session's strand). Stopping is cancellation followed by an await: the owner ends the
// tasks' work (closes what they wait on, and `cancel_all` asks each to end at its next wait), then
// `wait_empty` returns once every one of them has ended. A destroyed group cancels what still
// runs; the tasks' shared state lets them end safely afterwards. Beside `TaskSet`, whose owner
// takes each task's value as it ends, this is for tasks that yield nothing, owned by whoever
// awaits their end, from any thread. Brings in Asio.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>

#include "base/async_wait.hpp"
#include "base/channel.hpp"

namespace quorvan::base {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { cancel_all(); }

  void spawn(boost::asio::any_io_executor executor, boost::asio::awaitable<void> body) {
    auto task = std::make_shared<Task>(executor);
    std::uint64_t id = 0;
    {
      std::lock_guard lock(state_->mutex);
      id = state_->next_id++;
      state_->running.emplace(id, task);
    }
    boost::asio::co_spawn(
        executor, std::move(body),
        boost::asio::bind_cancellation_slot(
            task->signal.slot(), [state = state_, task, id](std::exception_ptr) {
              {
                std::lock_guard lock(state->mutex);
                state->running.erase(id);
              }
              state->ended->notify();
            }));
  }

  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->running.size();
  }

  // Asks every running task to end at its next wait (a terminal cancellation on its executor).
  void cancel_all() {
    std::lock_guard lock(state_->mutex);
    for (auto& [id, task] : state_->running) {
      boost::asio::post(task->executor, [task = task] {
        task->signal.emit(boost::asio::cancellation_type::terminal);
      });
    }
  }

  // Until every task has ended; the caller runs on a strand (see base/async_wait.hpp).
  boost::asio::awaitable<void> wait_empty() {
    auto state = state_;
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        if (state->running.empty()) co_return;
      }
      co_await wait_notified(state->ended, kNoDeadline);
    }
  }

 private:
  struct Task {
    explicit Task(boost::asio::any_io_executor ex) : executor(std::move(ex)) {}
    boost::asio::any_io_executor executor;
    boost::asio::cancellation_signal signal;
  };
  struct State {
    mutable std::mutex mutex;
    std::uint64_t next_id = 1;
    std::map<std::uint64_t, std::shared_ptr<Task>> running;
    std::shared_ptr<Waker> ended = std::make_shared<base::Waker>();
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace quorvan::base
