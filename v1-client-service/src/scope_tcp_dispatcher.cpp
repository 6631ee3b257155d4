/*
 * Runs one scope's accept loop as a coroutine: it takes the listener from the scope's native
 * state, then runs one accept at a time on the blocking pool and spawns a task for each connection
 * that comes back. One waker serves the stop signal, the accept result and the task set, so a wait
 * may end for a reason other than the one hoped for, and loops test their condition again
 * afterwards. Failures do not return early: they fill one variable, which skips or ends the loop
 * and leads to the shared ending, where the scope is stopped and the connection tasks are drained.
 */
#include "v1_client_service/scope_tcp_dispatcher.hpp"

#include <boost/asio/this_coro.hpp>

#include <limits>

#include "base/async_wait.hpp"
#include "base/task_set.hpp"

namespace quorvan::v1_client_service {

namespace asio = boost::asio;

namespace {

ScopeInstant now() { return std::chrono::steady_clock::now(); }
// A far deadline for waits that a wake-up is expected to end; if it does pass, the loop merely
// checks its condition again.
constexpr auto kParked = std::chrono::hours(24);

enum class AcceptClass { accepted, idle, refused, paused, fatal };

// The order of the tests matters: a would-block code gives idle even when the refused flag is set,
// and the refused flag wins over the two exhaustion codes. A code that no test names is fatal and
// ends the dispatcher.
AcceptClass classify(const base::Result<AcceptedConnection, AcceptFailure>& result) {
  if (result) return AcceptClass::accepted;
  const auto& failure = result.error();
  if (failure.windows_error == kWouldBlock) return AcceptClass::idle;
  if (failure.refused || failure.windows_error == kConnectionAborted ||
      failure.windows_error == kConnectionReset) {
    return AcceptClass::refused;
  }
  if (failure.windows_error == kTooManySockets || failure.windows_error == kNoBufferSpace) {
    return AcceptClass::paused;
  }
  return AcceptClass::fatal;
}

// Why the dispatcher gave up; a windows_error of 0 means that only the text describes the failure.
struct Ended {
  std::string text;
  std::uint32_t windows_error = 0;
};

// A coroutine of its own (not a lambda's), so that its arguments live in its frame.
asio::awaitable<int> run_connection(ConnectionTask task, AcceptedConnection connection,
                                    std::shared_ptr<Gen2Scope> scope,
                                    base::Broadcast<std::uint64_t>::Receiver stop) {
  co_await task(std::move(connection), std::move(scope), std::move(stop));
  co_return 0;
}

}  // namespace

asio::awaitable<void> tcp_accept_dispatcher(DispatcherInputs in) {
  auto executor = co_await asio::this_coro::executor;
  auto& scope = *in.scope;
  auto waker = std::make_shared<base::Waker>();
  base::TaskSet<int> connections(executor, waker);
  auto stop = scope.stop_signal.subscribe();
  stop.add_waker(waker);
  std::optional<Ended> failure;

  // 1. Take the grant's listener, only ever trying the native lock.
  std::shared_ptr<ScopeTcpListener> listener;
  for (;;) {
    if (!scope_grant_valid(scope)) {
      failure = Ended{"scope ended before dispatcher start"};
      break;
    }
    // A blocking lock here would stall the executor's thread, so a busy mutex leads to a timed
    // wait and a fresh validity check. The wait is reached only when the lock was not obtained, so
    // the mutex is never held across a suspension.
    std::unique_lock lock(scope.native_mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
      co_await base::wait_notified(waker, now() + kDispatcherStartRetry);
      continue;
    }
    if (!scope.native.native_scope || !scope.native.grant_listener) {
      failure = Ended{"scope unavailable"};
      break;
    }
    if (auto live = scope.native.grant_listener->live(); !live) {
      failure = Ended{live.error().message};
      break;
    }
    // The shared pointer keeps the listener alive for accepts that run after the native lock is
    // released.
    listener = scope.native.grant_listener;
    break;
  }

  // 2. The accept loop.
  using AcceptResult = base::Result<AcceptedConnection, AcceptFailure>;
  while (!failure) {
    // Finished tasks are taken out before the limit check, so they do not use up connection slots.
    while (connections.take_finished()) {
    }
    if (!scope_live(scope)) {
      break;
    }
    // At the limit no accept is started; the loop parks until a task ends or a stop arrives, then
    // checks both again.
    if (connections.size() >= kScopeConnectionLimit) {
      co_await base::wait_notified(waker, now() + kParked);
      continue;
    }
    auto [sender, receiver] = base::OneShot<AcceptResult>::make();
    receiver.notify(waker);
    auto shared_sender = std::make_shared<base::OneShot<AcceptResult>::Sender>(std::move(sender));
    // The job owns the listener and the sender through shared pointers, so it does not depend on
    // this frame. A false return means the pool did not take the job, and the dispatcher ends.
    if (!in.blocking([listener, shared_sender] { shared_sender->send(listener->accept()); })) {
      failure = Ended{"blocking pool unavailable"};
      break;
    }
    std::optional<AcceptResult> accepted;
    // A stop does not abandon an accept already under way: timed_out only means no result yet, so
    // the loop waits again. A connection accepted during a stop is still spawned, with its own
    // copy of the stop receiver, and the next pass sees that the scope has ended.
    for (;;) {
      const auto taken = receiver.try_take(accepted);
      if (taken != base::OneShot<AcceptResult>::Receiver::Outcome::timed_out) break;
      co_await base::wait_notified(waker, now() + kParked);
    }
    if (!accepted) {
      failure = Ended{"accept task ended abnormally"};
      break;
    }
    switch (classify(*accepted)) {
      case AcceptClass::accepted:
        connections.spawn(
            run_connection(in.connection, std::move(*accepted).value(), in.scope, stop));
        break;
      case AcceptClass::idle:
        co_await base::wait_notified(waker, now() + kDispatcherIdlePoll);
        break;
      case AcceptClass::refused: {
        // A refusal marked by the flag is reported as 0 whatever its code; an aborted or reset
        // connection reports its Windows code.
        const auto code = accepted->error().refused ? 0u : accepted->error().windows_error;
        post_scope_event(scope, "tcp_accept_refused", static_cast<std::int32_t>(code));
        break;
      }
      case AcceptClass::paused: {
        post_scope_event(scope, "tcp_accept_paused",
                         static_cast<std::int32_t>(accepted->error().windows_error));
        // Only the stop signal shortens the pause.
        const auto until = now() + kDispatcherPause;
        // The deadline is fixed before the loop, so wake-ups from ending connections neither
        // shorten nor extend the pause.
        while (now() < until && !scope.stopping.load()) {
          co_await base::wait_notified(waker, until);
          while (connections.take_finished()) {
          }
        }
        break;
      }
      case AcceptClass::fatal:
        // This break leaves only the switch; the outer loop ends because failure is now set.
        failure = Ended{accepted->error().text, accepted->error().windows_error};
        break;
    }
  }

  // 3. Stop the scope (only the first record counts), then outlive every connection task.
  if (failure) {
    // The failure's own codes and op, as every worker's failure is classified.
    const auto error = failure->windows_error != 0
                           ? ServiceError::of(IoError::windows(failure->windows_error))
                                 .context(failure->text)
                           : ServiceError::message(failure->text);
    stop_scope_with_status(scope, classify_worker_failure(StopOriginKind::tcp_dispatcher,
                                                          StopOperation::accept, error, now()));
  }
  ScopeEndRecord dispatch;
  dispatch.origin = ScopeStopOrigin::tcp_dispatcher;
  dispatch.operation = ScopeStopOp::dispatch;
  dispatch.stopped_at = now();
  // This plain record is sent on every path; after a failure, the more detailed record above has
  // gone first and is the one that counts.
  stop_scope_with_status(scope, dispatch);
  while (!connections.empty()) {
    while (connections.take_finished()) {
    }
    if (connections.empty()) break;
    co_await base::wait_notified(waker, now() + kParked);
  }
}

}  // namespace quorvan::v1_client_service
