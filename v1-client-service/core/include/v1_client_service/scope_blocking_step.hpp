#pragma once

// Driver steps of a scope run on the blocking pool, where they cannot be interrupted: a worker
// starts one, then waits for its result while watching the scope's and the account session's
// stop signals. A stop seen during the wait asks the scope to stop (which makes the step end
// early) and the wait still collects the result; the step is never abandoned. Include only in
// the scope code's sources and tests; the caller's executor must be a strand.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/async_wait.hpp"
#include "base/channel.hpp"
#include "base/result.hpp"
#include "base/run_blocking.hpp"
#include "v1_client_service/scope_record.hpp"
#include "v1_client_service/service_error.hpp"
#include "v1_gen2_tcp/native_session.hpp"

namespace quorvan::v1_client_service {

// A step started on the blocking pool; its result, or its end without one, notifies `waker`.
template <class T>
using BlockingStep = std::shared_ptr<typename base::OneShot<T>::Receiver>;

template <class T>
BlockingStep<T> start_blocking_step(const v1_gen2_tcp::BlockingSpawner& blocking,
                                    std::function<T()> step,
                                    const std::shared_ptr<base::Waker>& waker) {
  // A step the pool refused ends without a result.
  auto receiver = std::make_shared<typename base::OneShot<T>::Receiver>(
      base::start_blocking(blocking, std::move(step)));
  receiver->notify(waker);
  return receiver;
}

inline constexpr char kBlockingStepEnded[] = "blocking step ended abnormally";

namespace detail {

template <class T>
boost::asio::awaitable<base::Result<T, ServiceError>> collect_blocking_step(
    BlockingStep<T> task, std::shared_ptr<base::Waker> waker, std::shared_ptr<Gen2Scope> scope,
    base::Broadcast<std::uint64_t>::Receiver scope_stop, base::StopFlag::Receiver account_stop) {
  auto account_stopped = [&] {
    return account_stop && (account_stop.has_changed() || account_stop.sender_gone());
  };
  auto scope_stopped = [&] { return scope_stop.has_changed() || scope_stop.sender_gone(); };
  bool asked = false;
  if (scope->stopping.load() || scope_stop.sender_gone() ||
      (account_stop && base::stop_seen(account_stop))) {
    request_scope_stop(*scope);
    asked = true;
  }
  std::optional<T> result;
  for (;;) {
    // Fixed order on every wake: the account's stop, the scope's stop, the step.
    if (!asked && (account_stopped() || scope_stopped())) {
      request_scope_stop(*scope);
      asked = true;
    }
    if (task->try_take(result) != base::OneShot<T>::Receiver::Outcome::timed_out) break;
    co_await base::wait_notified(waker, base::kNoDeadline);
  }
  if (!result) co_return base::fail(ServiceError::message(kBlockingStepEnded));
  co_return std::move(*result);
}

}  // namespace detail

// Starts `step` at once; the awaitable yields its result, or kBlockingStepEnded when it ended
// without one. Not itself a coroutine, so that temporaries handed to it are taken by value once.
template <class T>
boost::asio::awaitable<base::Result<T, ServiceError>> await_blocking_step(
    const v1_gen2_tcp::BlockingSpawner& blocking, std::function<T()> step,
    std::shared_ptr<Gen2Scope> scope, base::StopFlag::Receiver account_stop) {
  auto waker = std::make_shared<base::Waker>();
  auto scope_stop = scope->stop_signal.subscribe();
  scope_stop.add_waker(waker);
  if (account_stop) account_stop.add_waker(waker);
  auto task = start_blocking_step<T>(blocking, std::move(step), waker);
  return detail::collect_blocking_step<T>(std::move(task), std::move(waker), std::move(scope),
                                          std::move(scope_stop), std::move(account_stop));
}

}  // namespace quorvan::v1_client_service
