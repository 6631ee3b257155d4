#pragma once

// Coroutine waits on the channel types of `channel.hpp`. Include only in sources that run on the
// I/O runtime; the caller's executor must be a strand (or a single thread), so that a wake posted
// to it cannot overtake the wait it ends. A thread that notifies a waker a coroutine waits on must
// end before that coroutine's I/O context is destroyed: the wake posts to the coroutine's
// executor and then drops its copy of it, and both need the context alive.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>

#include "base/channel.hpp"

namespace quorvan::base {

// Until `until` passes (at once when it has). A cancellation of the waiting coroutine ends the
// pause with boost::system::system_error(operation_aborted).
inline boost::asio::awaitable<void> pause_until(Clock::time_point until) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, until);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// For `delay`, as `pause_until` above.
inline boost::asio::awaitable<void> pause_for(Clock::duration delay) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// Until `waker` is notified (a notification already raised ends the wait at once) or `until`
// passes; whether it was notified (also when `until` passed at the same time), the notification
// cleared either way. A cancellation of the waiting coroutine ends the wait with
// boost::system::system_error(operation_aborted), so that it is never taken for a wake-up.
inline boost::asio::awaitable<bool> wait_notified(std::shared_ptr<Waker> waker,
                                                  Clock::time_point until) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto timer = std::make_shared<boost::asio::steady_timer>(executor, until);
  auto hook = waker->hook_unless_raised([weak = std::weak_ptr(timer), executor] {
    boost::asio::post(executor, [weak] {
      if (auto pending = weak.lock()) pending->cancel();
    });
  });
  if (!hook) co_return true;
  boost::system::error_code ignored;
  co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
  waker->unhook(*hook);
  const bool notified = waker->take();
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
  co_return notified;
}

// Until `stop` says stop: its value true or its sender gone, at once when it already does. A
// cancellation of the waiting coroutine ends the wait with
// boost::system::system_error(operation_aborted).
inline boost::asio::awaitable<void> until_stopped(StopFlag::Receiver stop) {
  auto waker = std::make_shared<Waker>();
  stop.add_waker(waker);
  while (!stop_seen(stop)) co_await wait_notified(waker, kNoDeadline);
}

// Until one of `receivers` (`Broadcast<T>::Receiver`s, each taken by copy, so that the caller's
// seen versions stay as they are) shows a version it has not seen or its sender's end, at once
// when one already does; an empty receiver never ends it. A cancellation of the waiting coroutine
// ends the wait with boost::system::system_error(operation_aborted).
template <class... Receivers>
boost::asio::awaitable<void> until_changed(Receivers... receivers) {
  auto waker = std::make_shared<Waker>();
  const auto changed = [](const auto& r) { return r && (r.has_changed() || r.sender_gone()); };
  ((receivers ? receivers.add_waker(waker) : void()), ...);
  while (!(changed(receivers) || ...)) co_await wait_notified(waker, kNoDeadline);
}

// The value of `receiver` (a `OneShot<T>::Receiver`) once it is sent, taken; none once its sender
// is gone without sending. A cancellation of the waiting coroutine ends the wait with
// boost::system::system_error(operation_aborted) and leaves a value that came meanwhile where it
// is, so that a task that raced the wait against a stop or a deadline can still receive it.
template <class Receiver>
boost::asio::awaitable<std::optional<typename Receiver::value_type>> receive(Receiver& receiver) {
  std::optional<typename Receiver::value_type> value;
  auto waker = std::make_shared<Waker>();
  receiver.notify(waker);
  while (receiver.try_take(value) == Receiver::Outcome::timed_out) {
    co_await wait_notified(waker, kNoDeadline);
  }
  co_return value;
}

}  // namespace quorvan::base
