#pragma once

// Coroutine waits on the channel types of `channel.hpp`. Include only in sources that run on the
// I/O runtime; the caller's executor must be a strand (or a single thread), so that a wake posted
// to it cannot overtake the wait it ends. A thread that notifies a waker a coroutine waits on must
// end before that coroutine's I/O context is destroyed: the wake posts to the coroutine's
// executor and then drops its copy of it, and both need the context alive.

#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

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

namespace detail {

// A wait with no deadline: it arms no timer, so the context would not know of it. Each such wait
// pending on a context is kept here until it ends, so that the context's shutdown destroys it
// (and the coroutine suspended in it) as it destroys a timer's wait.
class UntimedWaits final : public boost::asio::execution_context::service {
 public:
  inline static boost::asio::execution_context::id id;

  class Wait {
   public:
    virtual ~Wait() = default;

   protected:
    // Whether this call is the one that ends the wait: a notification, a cancellation and the
    // context's shutdown race for it.
    bool claim() { return !ended_.exchange(true, std::memory_order_acq_rel); }
    // Its completion is dropped unrun: the context is shutting down.
    virtual void abandon() = 0;

   private:
    friend class UntimedWaits;
    std::atomic<bool> ended_{false};
    // Set while the wait is listed; the list keeps it alive.
    std::shared_ptr<Wait> self_;
    Wait* prev_ = nullptr;
    Wait* next_ = nullptr;
  };

  explicit UntimedWaits(boost::asio::execution_context& context) : service(context) {}

  void add(std::shared_ptr<Wait> wait);
  // Unlisted, when still listed; its holder drops it.
  std::shared_ptr<Wait> remove(Wait& wait);

 private:
  void shutdown() override;

  std::mutex mutex_;
  Wait* first_ = nullptr;
};

// Ends when the waker's hook is called or the handler's cancellation slot is emitted, whichever
// comes first; the completion is posted to the handler's own executor in either case.
template <class Handler, class Executor>
class UntimedWait final : public UntimedWaits::Wait,
                          public std::enable_shared_from_this<UntimedWait<Handler, Executor>> {
 public:
  UntimedWait(Handler handler, const Executor& io, UntimedWaits& waits)
      : handler_(std::move(handler)),
        work_(std::in_place,
              boost::asio::prefer(boost::asio::get_associated_executor(handler_, io),
                                  boost::asio::execution::outstanding_work.tracked)),
        waits_(waits) {}

  // Called on the handler's executor, before the hook is left: the slot is only ever emitted
  // there, so it cannot race the setting up.
  void start() {
    auto slot = boost::asio::get_associated_cancellation_slot(handler_);
    if (slot.is_connected()) {
      slot.assign([weak = this->weak_from_this()](boost::asio::cancellation_type) {
        if (auto self = weak.lock()) self->end(boost::asio::error::operation_aborted);
      });
    }
    waits_.add(this->shared_from_this());
  }

  void end(boost::system::error_code ec) {
    if (!claim()) return;
    auto listed = waits_.remove(*this);
    boost::asio::post(*work_, [handler = std::move(handler_), ec]() mutable {
      // The slot's handler goes before the completion runs, as an operation's must.
      boost::asio::get_associated_cancellation_slot(handler).clear();
      std::move(handler)(ec);
    });
    work_.reset();
  }

 private:
  void abandon() override {
    if (!claim()) return;
    [[maybe_unused]] auto dropped = std::move(handler_);
    work_.reset();
  }

  Handler handler_;
  // Keeps the context running while the wait is pending, as a timer's wait would.
  std::optional<decltype(boost::asio::prefer(
      std::declval<boost::asio::associated_executor_t<Handler, Executor>>(),
      boost::asio::execution::outstanding_work.tracked))>
      work_;
  UntimedWaits& waits_;
};

// Until `waker`'s hook is called (the hook's id in `hook`; none when a notification was already
// raised, which ends the wait at once) or the waiting coroutine is cancelled.
template <class Executor, class Token>
auto async_untimed_wait(Waker& waker, const Executor& io, std::optional<std::uint64_t>& hook,
                        Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
      [&waker, &io, &hook](auto handler) {
        using Pending = UntimedWait<std::decay_t<decltype(handler)>, Executor>;
        auto& waits = boost::asio::use_service<UntimedWaits>(
            static_cast<boost::asio::execution_context&>(
                boost::asio::query(io, boost::asio::execution::context)));
        auto wait = std::make_shared<Pending>(std::move(handler), io, waits);
        wait->start();
        hook = waker.hook_unless_raised([wait] { wait->end({}); });
        if (!hook) wait->end({});
      },
      token);
}

}  // namespace detail

// Until `waker` is notified (a notification already raised ends the wait at once) or `until`
// passes; whether it was notified (also when `until` passed at the same time), the notification
// cleared either way. A cancellation of the waiting coroutine ends the wait with
// boost::system::system_error(operation_aborted), so that it is never taken for a wake-up.
// With no deadline no timer is armed: the notification's hook ends the wait itself.
inline boost::asio::awaitable<bool> wait_notified(std::shared_ptr<Waker> waker,
                                                  Clock::time_point until) {
  // A notification already raised costs nothing more than its look.
  if (waker->take()) co_return true;
  auto executor = co_await boost::asio::this_coro::executor;
  boost::system::error_code ignored;
  std::optional<std::uint64_t> hook;
  if (until == kNoDeadline) {
    co_await detail::async_untimed_wait(
        *waker, executor, hook, boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    if (!hook) co_return true;
  } else {
    auto timer = std::make_shared<boost::asio::steady_timer>(executor, until);
    hook = waker->hook_unless_raised([weak = std::weak_ptr(timer), executor] {
      boost::asio::post(executor, [weak] {
        if (auto pending = weak.lock()) pending->cancel();
      });
    });
    if (!hook) co_return true;
    co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
  }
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
