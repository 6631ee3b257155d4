#pragma once

// Where synchronous code (a console command, an install step, a program's main) enters the
// runtime: it blocks until one task has completed there. Include only where a task is entered.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <utility>

#include "base/runtime.hpp"

namespace quorvan::base {

// Blocks the calling thread until `task` has completed on `runtime` and returns its value
// unchanged; none, without starting it, when called on a thread that runs `runtime` (blocking it
// would stop the very task it waits for). The task runs on a strand of the runtime, so the
// sockets, timers and tasks it creates belong to that runtime; on a current-thread runtime the
// calling thread runs it (and the tasks it starts) until it completes. An exception that escapes
// the task is rethrown here, on the caller's thread.
template <class V>
std::optional<V> block_on(Runtime& runtime, boost::asio::awaitable<V> task) {
  auto& context = runtime.io();
  if (context.get_executor().running_in_this_thread()) return std::nullopt;
  std::optional<V> result;
  // Shared with the completion, which may still be returning from it when the caller wakes.
  auto completed = std::make_shared<std::promise<void>>();
  auto done = completed->get_future();
  auto body = [&]() -> boost::asio::awaitable<void> {
    auto value = co_await std::move(task);
    result.emplace(std::move(value));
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
  done.get();
  return result;
}

}  // namespace quorvan::base
