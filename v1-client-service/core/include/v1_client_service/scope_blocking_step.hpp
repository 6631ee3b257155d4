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
#include "base/first_of.hpp"
#include "base/result.hpp"
#include "base/run_blocking.hpp"
#include "v1_client_service/scope_record.hpp"
#include "v1_client_service/scope_stop_race.hpp"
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
    typename base::OneShot<T>::Receiver step, std::shared_ptr<Gen2Scope> scope,
    base::Broadcast<std::uint64_t>::Receiver scope_stop, base::StopFlag::Receiver account_stop) {
  const auto stop_changed_since = [&] {
    return stop_changed(scope_stop, account_stop, {}, {}).has_value();
  };
  std::optional<T> result;
  bool finished = false;
  const bool stopped_before = scope_stopping(*scope) || scope_stop.sender_gone() ||
                              (account_stop && base::stop_seen(account_stop));
  if (!stopped_before) {
    // One waker for the step's end and both stops, looked at stops first: a step that ends
    // normally is a value taken, not a race whose losing wait is cancelled by a throw.
    auto waker = std::make_shared<base::Waker>();
    scope_stop.add_waker(waker);
    if (account_stop) account_stop.add_waker(waker);
    step.notify(waker);
    while (!stop_changed_since()) {
      if (step.try_take(result) != base::OneShot<T>::Receiver::Outcome::timed_out) {
        finished = true;
        break;
      }
      co_await base::wait_notified(waker, base::kNoDeadline);
    }
  }
  // A stop seen before the result, or with it, still asks the scope to stop.
  if (!finished || stop_changed_since()) request_scope_stop(*scope);
  if (!finished) {
    auto finishing = base::receive(step);
    result = co_await std::move(finishing);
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
  // Subscribed before the step starts, so that a stop the step itself causes is seen.
  auto scope_stop = scope->stop_signal.subscribe();
  auto receiver = base::start_blocking(blocking, std::move(step));
  return detail::collect_blocking_step<T>(std::move(receiver), std::move(scope),
                                          std::move(scope_stop), std::move(account_stop));
}

}  // namespace quorvan::v1_client_service
