#pragma once

// The one way a task on the I/O runtime hands a blocking call to the runtime's blocking pool and
// awaits its value: `co_await run_blocking(pool, job)`. The value comes back on the awaiting
// coroutine's executor (which must be a strand, or a context one thread runs); none when the
// pool refused the job or dropped it without running it. The wait keeps the coroutine's context
// busy (its `run` does not return while the job is awaited), and a cancellation of the awaiting
// coroutine ends it with boost::system::system_error(operation_aborted) at once; the job then
// still runs to its end, and its value is dropped. As with every wake from another thread, the
// pool must have finished its jobs before the awaiting coroutine's context is destroyed. A task
// that races the job against a stop or a deadline and must keep its value starts it with
// `start_blocking` instead.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/blocking_spawner.hpp"
#include "base/channel.hpp"

namespace quorvan::base {

namespace blocking_detail {

template <class Executor>
using Work = std::decay_t<decltype(boost::asio::prefer(
    std::declval<Executor>(), boost::asio::execution::outstanding_work.tracked))>;

// The awaiting side's handler, its cancellation slot and the work it keeps counted on its
// executor; touched only on that executor, so that the job's value and a cancellation can never
// both complete it.
template <class R, class Handler, class Executor>
struct Awaiting {
  Awaiting(Handler h, const Executor& executor)
      : handler(std::move(h)),
        work(boost::asio::prefer(executor, boost::asio::execution::outstanding_work.tracked)) {}
  std::optional<Handler> handler;
  boost::asio::cancellation_slot slot;
  std::optional<Work<Executor>> work;

  void finish(const boost::system::error_code& ec, std::optional<R> value) {
    if (!handler) return;
    if (slot.is_connected()) slot.clear();
    auto h = std::move(*handler);
    handler.reset();
    std::move(h)(ec, std::move(value));
    work.reset();  // a job given up on no longer keeps the context running
  }
};

// Carries the job's value back, or none when the job is dropped without running: whichever way
// the job ends, the awaiting side hears of it exactly once.
template <class R, class Handler, class Executor>
class Return {
 public:
  Return(std::shared_ptr<Awaiting<R, Handler, Executor>> awaiting, Executor executor)
      : awaiting_(std::move(awaiting)), executor_(std::move(executor)) {}
  Return(const Return&) = delete;
  Return& operator=(const Return&) = delete;
  ~Return() {
    if (awaiting_) send(std::nullopt);
  }

  void send(std::optional<R> value) {
    auto awaiting = std::move(awaiting_);
    awaiting_.reset();
    boost::asio::post(executor_,
                      [awaiting = std::move(awaiting), value = std::move(value)]() mutable {
                        awaiting->finish({}, std::move(value));
                      });
  }

 private:
  std::shared_ptr<Awaiting<R, Handler, Executor>> awaiting_;
  Executor executor_;
};

template <class R>
struct Initiation {
  BlockingSpawner pool;

  template <class Handler, class Job>
  void operator()(Handler handler, Job job) const {
    auto executor = boost::asio::get_associated_executor(handler, boost::asio::system_executor());
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto awaiting =
        std::make_shared<Awaiting<R, Handler, decltype(executor)>>(std::move(handler), executor);
    if (slot.is_connected()) {
      awaiting->slot = slot;
      slot.assign([weak = std::weak_ptr(awaiting), executor](boost::asio::cancellation_type) {
        // Completed from a handler of its own, never from inside the slot's.
        boost::asio::post(executor, [weak] {
          if (auto pending = weak.lock()) {
            pending->finish(boost::asio::error::operation_aborted, std::nullopt);
          }
        });
      });
    }
    using Back = Return<R, Handler, decltype(executor)>;
    auto back = std::make_shared<Back>(std::move(awaiting), executor);
    if (!pool) return;  // `back` goes: the awaiting side hears none
    // Shared, so that a job that cannot be copied still fits the pool's door.
    pool([back = std::move(back), job = std::make_shared<Job>(std::move(job))] {
      if constexpr (std::is_void_v<std::invoke_result_t<Job&>>) {
        (*job)();
        back->send(std::monostate{});
      } else {
        back->send((*job)());
      }
    });
  }
};

template <class Job>
using ValueOf = std::conditional_t<std::is_void_v<std::invoke_result_t<Job&>>, std::monostate,
                                   std::invoke_result_t<Job&>>;

}  // namespace blocking_detail

// Runs `job` on `pool` and yields its value (std::monostate for a job that returns nothing);
// none when the pool refused or dropped it. Not itself a coroutine: `job` is moved in once.
// Callers name the job and the awaitable before the co_await: this compiler destroys a class
// temporary of a co_await expression twice.
template <class Job, class R = blocking_detail::ValueOf<std::decay_t<Job>>>
boost::asio::awaitable<std::optional<R>> run_blocking(const BlockingSpawner& pool, Job&& job) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                     void(boost::system::error_code, std::optional<R>)>(
      blocking_detail::Initiation<R>{pool}, boost::asio::use_awaitable,
      std::decay_t<Job>(std::forward<Job>(job)));
}

// Hands `job` to `pool` and gives the receiver of its value (std::monostate for a job that
// returns nothing): `co_await receive(receiver)` awaits it, and a wait that loses a race against
// a stop or a deadline leaves the value for a later one, so the job's result is never lost while
// its receiver is kept. The receiver reads as closed (`receive` yields none) when the pool
// refused or dropped the job.
template <class Job, class R = blocking_detail::ValueOf<std::decay_t<Job>>>
typename OneShot<R>::Receiver start_blocking(const BlockingSpawner& pool, Job&& job) {
  auto [sender, receiver] = OneShot<R>::make();
  if (pool) {
    // Shared, so that a job that cannot be copied still fits the pool's door; a job the pool
    // lets go of unrun takes the sender with it, which closes the receiver.
    (void)pool([sender = std::make_shared<typename OneShot<R>::Sender>(std::move(sender)),
                job = std::make_shared<std::decay_t<Job>>(std::forward<Job>(job))] {
      if constexpr (std::is_void_v<std::invoke_result_t<std::decay_t<Job>&>>) {
        (*job)();
        sender->send(std::monostate{});
      } else {
        sender->send((*job)());
      }
    });
  }
  return std::move(receiver);
}

}  // namespace quorvan::base
