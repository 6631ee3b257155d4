#pragma once

// The runtimes the install library's asynchronous handoff flows run on, and the runner through
// which synchronous code (a console command, a service step) enters one. The operation that
// needs a flow builds the runtime, lends it to the runner for as long as the flow runs, and
// drops it when the operation ends; dropping it stops and joins its workers and drops whatever
// is still queued on it. A runner adds no limit, retry or error of its own: every bound a flow
// obeys is the flow's. Include only where a flow is run.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "quorvan_migration/migration_error.hpp"

namespace quorvan::migration {

enum class RuntimeKind {
  // One worker per logical processor runs the I/O and timers and every task a flow starts.
  multi_thread,
  // No thread of its own: the runner's calling thread runs everything while a flow runs.
  current_thread,
};

class HandoffRuntime {
 public:
  // Persistence when a worker cannot be started (those already started are joined again).
  static base::Result<std::unique_ptr<HandoffRuntime>, MigrationError> build(RuntimeKind kind);
  HandoffRuntime(const HandoffRuntime&) = delete;
  HandoffRuntime& operator=(const HandoffRuntime&) = delete;
  ~HandoffRuntime();

  RuntimeKind kind() const { return kind_; }
  std::size_t workers() const { return workers_.size(); }
  boost::asio::io_context& context() { return context_; }

 private:
  explicit HandoffRuntime(RuntimeKind kind);

  RuntimeKind kind_;
  boost::asio::io_context context_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
};

// What a runner called on a thread that drives its own runtime gets: blocking that thread would
// stop the very flow it waits for.
inline constexpr std::string_view kRunnerOnRuntimeThread =
    "a handoff flow cannot block a thread of its own runtime";

// Blocks the calling thread until `flow` has completed on `runtime` and returns the flow's
// result unchanged. The flow runs on a strand of the runtime, so the pipes, timers and
// connections it creates belong to that runtime; on a current-thread runtime the calling thread
// runs it (and the tasks it starts) until it completes.
template <class V>
base::Result<V, MigrationError> run_handoff_flow(
    HandoffRuntime& runtime, boost::asio::awaitable<base::Result<V, MigrationError>> flow) {
  using Outcome = base::Result<V, MigrationError>;
  auto& context = runtime.context();
  if (context.get_executor().running_in_this_thread()) {
    return base::fail(MigrationError::contract_absent(std::string(kRunnerOnRuntimeThread)));
  }
  std::optional<Outcome> result;
  // Shared with the completion, which may still be returning from it when the caller wakes.
  auto completed = std::make_shared<std::promise<void>>();
  auto done = completed->get_future();
  auto body = [&]() -> boost::asio::awaitable<void> {
    auto outcome = co_await std::move(flow);
    result.emplace(std::move(outcome));
  };
  boost::asio::co_spawn(boost::asio::make_strand(context), std::move(body),
                        [completed](std::exception_ptr thrown) {
                          if (thrown) {
                            completed->set_exception(thrown);
                          } else {
                            completed->set_value();
                          }
                        });
  if (runtime.kind() == RuntimeKind::current_thread) {
    context.restart();
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           context.run_one() > 0) {
    }
  }
  done.get();  // a flow's escaped exception is rethrown here, on the caller's thread
  return std::move(*result);
}

}  // namespace quorvan::migration
