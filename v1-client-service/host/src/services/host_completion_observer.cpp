#include "host_completion_observer.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

#include "base/async_wait.hpp"
#include "base/first_of.hpp"
#include "completion_observer_waits.hpp"
#include "host_withdrawal_watch.hpp"
#include "platform/ipc/async_named_pipe.hpp"
#include "service_failure.hpp"
#include "v1_client_service/local_requests.hpp"
#include "v1_client_service/service_kinds.hpp"

namespace quorvan::v1_client_service {

namespace asio = boost::asio;
using base::Clock;

namespace {

ServiceError observer_failure(const MigrationError& failure) {
  return wrap_service_failure(stage::kHostInstallation, ServiceError::of(failure));
}

}  // namespace

asio::awaitable<bool> wait_or_stop(std::chrono::steady_clock::duration delay,
                                   StopFlag::Receiver& stop) {
  if (stop_seen(stop)) co_return true;
  asio::steady_timer pause(co_await asio::this_coro::executor, delay);
  auto stopping = base::until_stopped(stop);
  auto paused = pause.async_wait(asio::use_awaitable);
  (void)co_await base::first_of(std::move(stopping), std::move(paused));
  co_return stop_seen(stop);
}

asio::awaitable<std::optional<ServiceError>> precommit_completion_observer(
    CompletionObserverInputs in) {
  auto recheck_recovery = in.open_recovery_program();
  if (!recheck_recovery.ok()) co_return observer_failure(recheck_recovery.error());
  auto waker = std::make_shared<Waker>();
  in.stop.add_waker(waker);
  StoreDebounce debounce;
  // The same pause as the request listener's: 50 ms, doubled to at most 2 s, reset by a client.
  ListenerBackoff backoff;
  platform::NamedPipeServer current = std::move(in.first);
  platform::PipeArrivals arrivals(co_await asio::this_coro::executor, current, waker);
  base::RandomOrder order;

  while (true) {
    // The store first, then the recovery program: the first failure counts.
    auto checked = in.verify_store();
    if (checked.ok()) checked = recheck_recovery.value()();
    auto judged = debounce_store_failure(debounce, checked, Clock::now());
    if (!judged.ok()) co_return observer_failure(judged.error());
    if (judged.value() == StoreCheck::tolerated) {
      if (co_await wait_or_stop(kObserverTransientPause, in.stop)) co_return std::nullopt;
      continue;
    }
    // Reading the flag marks its value seen, so the wait below sees only later changes.
    if (in.stop.borrow_and_update() || in.stop.sender_gone()) co_return std::nullopt;

    auto arrived = co_await wait_client_or_stop(arrivals, current, in.stop, order);
    if (!arrived) {
      if (in.stop.sender_gone()) co_return std::nullopt;
      continue;  // the new value is read after the next check
    }
    if (!arrived->ok()) {
      // A fresh instance for the next client; the old one is closed, or reused when none can be
      // made.
      if (auto fresh = in.create_instance(); fresh.ok()) {
        current = std::move(fresh).value();
      } else {
        current.disconnect();
      }
      if (co_await wait_or_stop(backoff.current(), in.stop)) co_return std::nullopt;
      backoff.paused();
      continue;
    }

    backoff.reset();
    // A spare instance lets the next client connect while this one is answered.
    std::optional<platform::NamedPipeServer> next;
    if (auto spare = in.create_instance(); spare.ok()) next.emplace(std::move(spare).value());

    // The handler blocks on the pipe, so it runs on the blocking pool; it owns the served
    // instance until it returns.
    auto served = std::make_shared<platform::NamedPipeServer>(std::move(current));
    auto [done_sender, done] = OneShot<bool>::make();
    done.notify(waker);
    auto sender = std::make_shared<OneShot<bool>::Sender>(std::move(done_sender));
    const bool started = in.spawn_blocking([served, sender, serve = in.serve_client] {
      serve(*served);
      sender->send(true);
    });
    bool finished = !started;
    if (!finished) {
      switch (co_await wait_served_or_stop(done, in.stop, waker,
                                           Clock::now() + kCompletionClientLimit, order)) {
        case ServedWake::stop:
          co_return std::nullopt;
        case ServedWake::finished:
          finished = true;
          break;
        case ServedWake::timed_out:
          break;
      }
    }
    if (next) {
      // The served instance closes when the handler lets go of it.
      current = std::move(*next);
      continue;
    }
    // No spare: the served instance is reused once its handler has let go of it (its own
    // deadlines bound that).
    if (!finished && co_await wait_served_or_stop(done, in.stop, waker, base::kNoDeadline,
                                                  order) == ServedWake::stop) {
      co_return std::nullopt;
    }
    served->disconnect();
    current = std::move(*served);
  }
}

}  // namespace quorvan::v1_client_service
