#include "v1_client_service/scope_tcp_dispatcher.hpp"

#include <boost/asio/this_coro.hpp>

#include <limits>

#include "api_types/asio_address.hpp"
#include "base/async_wait.hpp"
#include "base/first_of.hpp"
#include "base/run_blocking.hpp"
#include "base/task_set.hpp"

namespace quorvan::v1_client_service {

namespace asio = boost::asio;

namespace {

ScopeInstant now() { return std::chrono::steady_clock::now(); }

enum class AcceptClass { accepted, refused, paused, fatal };

AcceptClass classify(const base::Result<AcceptedConnection, AcceptFailure>& result) {
  if (result) return AcceptClass::accepted;
  const auto& failure = result.error();
  if (failure.refused || failure.windows_error == kConnectionAborted ||
      failure.windows_error == kConnectionReset) {
    return AcceptClass::refused;
  }
  if (failure.windows_error == kTooManySockets || failure.windows_error == kNoBufferSpace) {
    return AcceptClass::paused;
  }
  return AcceptClass::fatal;
}

struct Ended {
  std::string text;
  std::uint32_t windows_error = 0;
};

// The grant's listener, read by a step of the scope's native owner, or why the dispatcher
// cannot start.
using GrantListener = base::Result<std::shared_ptr<ScopeTcpListener>, Ended>;

GrantListener grant_listener(Gen2Scope& scope) {
  if (!scope.native.native_scope || !scope.native.grant_listener) {
    return base::fail(Ended{"scope unavailable"});
  }
  if (auto live = scope.native.grant_listener->live(); !live) {
    return base::fail(Ended{live.error().message});
  }
  return scope.native.grant_listener;
}

// A coroutine of its own (not a lambda's), so that its arguments live in its frame.
asio::awaitable<int> run_connection(ConnectionTask task, AcceptedConnection connection,
                                    std::shared_ptr<Gen2Scope> scope,
                                    base::Broadcast<std::uint64_t>::Receiver stop) {
  co_await task(std::move(connection), std::move(scope), std::move(stop));
  co_return 0;
}

using NextConnection = base::Result<asio::ip::tcp::socket, AcceptFailure>;

// The listener's next connection, in a form that races (a raced value must have an empty form).
asio::awaitable<std::optional<NextConnection>> next_connection(
    std::shared_ptr<ScopeTcpListener> listener) {
  co_return co_await listener->next_connection();
}

// Ends once the scope may no longer route: at its stop, or when its configuration's deadline
// passes (it may move, so it is read again after each wake).
asio::awaitable<void> until_not_live(Gen2Scope& scope, base::Broadcast<std::uint64_t>::Receiver stop) {
  while (scope_live(scope)) {
    const ScopeInstant until = scope.configuration_deadline.value_or(now());
    auto stopping = base::until_changed(stop);
    auto bounded = base::pause_until(until);
    (void)co_await base::first_of(std::move(stopping), std::move(bounded));
    stop.borrow_and_update();
  }
}

// The pause after the system ran out of sockets or buffers; only the scope's stop shortens it.
asio::awaitable<void> pause_unless_stopping(Gen2Scope& scope,
                                            base::Broadcast<std::uint64_t>::Receiver& stop) {
  const auto until = now() + kDispatcherPause;
  while (now() < until && !scope_stopping(scope)) {
    auto stopping = base::until_changed(stop);
    auto pausing = base::pause_until(until);
    auto raced = base::first_of(std::move(stopping), std::move(pausing));
    (void)co_await std::move(raced);
    stop.borrow_and_update();
  }
}

// The dispatcher's end stops the scope; only the first record counts, so a failure goes first.
void stop_dispatching(Gen2Scope& scope, const std::optional<Ended>& failure) {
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
  stop_scope_with_status(scope, dispatch);
}

}  // namespace

asio::awaitable<void> tcp_accept_dispatcher(DispatcherInputs in) {
  auto executor = co_await asio::this_coro::executor;
  auto& scope = *in.scope;
  base::TaskSet<int> connections(executor);
  auto stop = scope.stop_signal.subscribe();
  // The waits for a connection or a free place end only when the scope may no longer route: a
  // connection that came as it ended would be lost, which only a stopping scope can afford.
  auto stop_heard = scope.stop_signal.subscribe();
  std::optional<Ended> failure;

  // Take the grant's listener: a step of the scope's native owner, behind its driver calls.
  std::shared_ptr<ScopeTcpListener> listener;
  if (!scope_grant_valid(scope)) {
    failure = Ended{"scope ended before dispatcher start"};
  } else {
    auto take = [scope = in.scope] { return grant_listener(*scope); };
    const auto owner = scope.native_owner.steps(in.blocking);
    auto taking = base::run_blocking(owner, std::move(take));
    auto taken = co_await std::move(taking);
    if (!taken) {
      failure = Ended{"blocking pool unavailable"};
    } else if (!*taken) {
      failure = std::move(*taken).error();
    } else {
      listener = std::move(*taken).value();
    }
  }

  // The accept loop.
  using AcceptResult = base::Result<AcceptedConnection, AcceptFailure>;
  while (!failure) {
    while (connections.take_finished()) {
    }
    if (!scope_live(scope)) {
      break;
    }
    if (connections.size() >= kScopeConnectionLimit) {
      auto freed = connections.next_end();
      auto ending = until_not_live(scope, stop_heard);
      auto raced = base::first_of(std::move(freed), std::move(ending));
      (void)co_await std::move(raced);
      continue;
    }
    auto waiting = next_connection(listener);
    auto ending = until_not_live(scope, stop_heard);
    auto raced = base::first_of(std::move(waiting), std::move(ending));
    auto next = co_await std::move(raced);
    if (next.index() == 1) break;
    auto& socket = *std::get<0>(next);
    std::optional<AcceptResult> accepted;
    if (!socket) {
      accepted = AcceptResult(base::fail(std::move(socket).error()));
    } else {
      // The checks read the driver's record of the connection: on the blocking pool.
      auto check = [listener, taken = std::move(socket).value()]() mutable {
        return listener->check(std::move(taken));
      };
      auto checking = base::run_blocking(in.blocking, std::move(check));
      auto checked = co_await std::move(checking);
      if (!checked) {
        failure = Ended{"blocking pool unavailable"};
        break;
      }
      accepted = std::move(*checked);
    }
    switch (classify(*accepted)) {
      case AcceptClass::accepted:
        connections.spawn(
            run_connection(in.connection, std::move(*accepted).value(), in.scope, stop));
        break;
      case AcceptClass::refused: {
        const auto code = accepted->error().refused ? 0u : accepted->error().windows_error;
        post_scope_event(scope, "tcp_accept_refused", static_cast<std::int32_t>(code));
        break;
      }
      case AcceptClass::paused: {
        post_scope_event(scope, "tcp_accept_paused",
                         static_cast<std::int32_t>(accepted->error().windows_error));
        co_await pause_unless_stopping(scope, stop_heard);
        break;
      }
      case AcceptClass::fatal:
        failure = Ended{accepted->error().text, accepted->error().windows_error};
        break;
    }
  }

  // Stop the scope, then outlive every connection task.
  stop_dispatching(scope, failure);
  co_await connections.drain();
}

api_types::SocketAddress accepted_socket_address(const asio::ip::tcp::endpoint& endpoint) {
  api_types::SocketAddress out;
  out.ip = api_types::from_asio_address(endpoint.address());
  out.port = endpoint.port();
  if (endpoint.address().is_v6()) {
    out.zone = static_cast<std::uint32_t>(endpoint.address().to_v6().scope_id());
  }
  return out;
}

}  // namespace quorvan::v1_client_service
