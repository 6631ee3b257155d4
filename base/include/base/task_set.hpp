#pragma once

// A set of coroutines, each on a strand of its own (or, when the owner says its executor runs one
// handler at a time, on that executor), whose ends the owning task takes one at a time: it awaits
// `next_end` (or, where one waker stands for many sources, is woken by every end on the owner's
// waker and takes them with `take_finished`). Stopping is cancellation followed by an await:
// `cancel_all` asks each running task to end at its next wait, and `drain` awaits the rest.
// Include only in sources (and the few headers) of tasks on the runtime.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "base/async_wait.hpp"
#include "base/channel.hpp"

namespace quorvan::base {

// What the owner of a task set knows of the executor it gives the set. `serial`: the executor
// runs one handler at a time (a strand, or a context only one thread runs), so its tasks run
// on it directly, where a strand of their own would only add an allocation, a lock and a hop
// to every resumption; they then run one at a time with each other and with their owner.
// `shared`: each task gets a strand of its own over what the executor runs on.
enum class TaskExecutor { shared, serial };

// `T` must be default-constructible (a task that fails still completes with a value slot).
template <class T>
class TaskSet {
 public:
  struct End {
    std::uint64_t task_id = 0;
    // The task's value, or the text of the failure that ended it ("task cancelled" for one that
    // ended through its cancellation).
    std::variant<T, std::string> outcome;
  };

  // `executor` may be the owner's strand: for a shared set each task's strand is made over what
  // that strand runs on, so the tasks run side by side on the runtime's workers, not one at a
  // time behind the owner.
  TaskSet(const boost::asio::any_io_executor& executor, std::shared_ptr<Waker> owner,
          TaskExecutor kind = TaskExecutor::shared)
      : executor_(kind == TaskExecutor::serial ? executor : unwrap_strand(executor)),
        serial_(kind == TaskExecutor::serial),
        owner_(std::move(owner)) {}
  // A set whose owner awaits its ends with `next_end` alone.
  explicit TaskSet(const boost::asio::any_io_executor& executor,
                   TaskExecutor kind = TaskExecutor::shared)
      : TaskSet(executor, nullptr, kind) {}
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  // Tasks still running are asked to end; their state is shared, so they end safely later.
  ~TaskSet() { cancel_all(); }

  std::uint64_t spawn(boost::asio::awaitable<T> body) {
    return this->launch(
        serial_ ? executor_ : boost::asio::any_io_executor(boost::asio::make_strand(executor_)),
        std::move(body));
  }

  // A task on a strand of its own over what `where` runs on, not over the set's executor (in a
  // set of either kind): for work that belongs beside the thread that asked for it. Its end is
  // taken, and it is cancelled and drained, like the others.
  std::uint64_t spawn_on(const boost::asio::any_io_executor& where,
                         boost::asio::awaitable<T> body) {
    return this->launch(boost::asio::make_strand(unwrap_strand(where)), std::move(body));
  }

  bool empty() const { return tasks_.empty(); }
  std::size_t size() const { return tasks_.size(); }

  // A task that has ended, removed from the set.
  std::optional<End> take_finished() {
    for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
      std::optional<End> end;
      {
        std::lock_guard lock(it->second->mutex);
        end = std::move(it->second->end);
      }
      if (!end) continue;
      tasks_.erase(it);
      return end;
    }
    return std::nullopt;
  }

  // The next task to end, removed from the set, once one has; none at once for an empty set.
  // One owner awaits it at a time, on a strand (see base/async_wait.hpp). A cancellation of the
  // waiting coroutine ends the wait with boost::system::system_error(operation_aborted) and
  // leaves the end in the set, so that a wait raced against a stop loses nothing.
  boost::asio::awaitable<std::optional<End>> next_end() {
    for (;;) {
      if (auto end = take_finished()) co_return end;
      if (tasks_.empty()) co_return std::nullopt;
      co_await wait_notified(ended_, kNoDeadline);
    }
  }

  // Until every task has ended, their ends dropped.
  boost::asio::awaitable<void> drain() {
    for (;;) {
      // Bound to a local: this compiler miscompiles a co_await inside a loop's condition.
      auto next = next_end();
      auto end = co_await std::move(next);
      if (!end) co_return;
    }
  }

  // Asks every running task to end at its next wait (a terminal cancellation on its executor).
  void cancel_all() {
    for (auto& [id, task] : tasks_) {
      boost::asio::post(task->executor, [task = task] {
        task->signal.emit(boost::asio::cancellation_type::terminal);
      });
    }
  }

 private:
  struct Task {
    explicit Task(boost::asio::any_io_executor e) : executor(std::move(e)) {}
    boost::asio::any_io_executor executor;  // the task's strand, or the serial executor
    boost::asio::cancellation_signal signal;
    std::mutex mutex;
    std::optional<End> end;
  };

  std::uint64_t launch(boost::asio::any_io_executor executor, boost::asio::awaitable<T> body) {
    auto id = next_id_++;
    auto task = std::make_shared<Task>(std::move(executor));
    tasks_.emplace(id, task);
    auto on_end = [task, owner = owner_, ended = ended_, id](std::exception_ptr failure, T value) {
      End end{id, std::move(value)};
      if (failure) end.outcome = failure_text(failure);
      {
        std::lock_guard lock(task->mutex);
        task->end = std::move(end);
      }
      ended->notify();
      if (owner) owner->notify();
    };
    boost::asio::co_spawn(
        task->executor, std::move(body),
        boost::asio::bind_cancellation_slot(task->signal.slot(), std::move(on_end)));
    return id;
  }

  static boost::asio::any_io_executor unwrap_strand(const boost::asio::any_io_executor& executor) {
    using IoStrand = boost::asio::strand<boost::asio::io_context::executor_type>;
    using AnyStrand = boost::asio::strand<boost::asio::any_io_executor>;
    if (const auto* strand = executor.target<IoStrand>()) return strand->get_inner_executor();
    if (const auto* strand = executor.target<AnyStrand>()) {
      return unwrap_strand(strand->get_inner_executor());
    }
    return executor;
  }

  static std::string failure_text(const std::exception_ptr& failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
      if (e.code() == boost::asio::error::operation_aborted) return "task cancelled";
      return e.what();
    } catch (const std::exception& e) {
      return e.what();
    } catch (...) {
      return "task panicked";
    }
  }

  boost::asio::any_io_executor executor_;
  bool serial_ = false;
  std::shared_ptr<Waker> owner_;
  // Raised by every end, for `next_end`.
  std::shared_ptr<Waker> ended_ = std::make_shared<Waker>();
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::shared_ptr<Task>> tasks_;
};

}  // namespace quorvan::base
