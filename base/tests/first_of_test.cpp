// Two waits raced: the first to end well wins; a cancelled race fails as a cancelled wait does.
#include "base/first_of.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <memory>
#include <string>

#include "base/async_wait.hpp"

namespace quorvan::base {
namespace {

namespace asio = boost::asio;

asio::awaitable<int> woken(std::shared_ptr<Waker> waker, int value) {
  co_await wait_notified(std::move(waker), kNoDeadline);
  co_return value;
}

TEST(FirstOf, TheFirstWaitToEndWinsAndACancelledRaceIsACancelledWait) {
  for (const bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled ? "cancelled" : "woken");
    asio::io_context io;
    auto first = std::make_shared<Waker>();
    auto second = std::make_shared<Waker>();
    asio::cancellation_signal cancel;
    std::string ended;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto a = woken(first, 1);
          auto b = woken(second, 2);
          auto raced = first_of(std::move(a), std::move(b));
          const auto won = co_await std::move(raced);
          ended = "won " + std::to_string(won.index()) + " " +
                  std::to_string(won.index() == 0 ? std::get<0>(won) : std::get<1>(won));
        },
        asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
          try {
            if (e) std::rethrow_exception(e);
          } catch (const boost::system::system_error& error) {
            if (error.code() == asio::error::operation_aborted) ended = "cancelled";
          } catch (...) {
            ended = "other failure";
          }
        }));
    io.poll();
    EXPECT_EQ(ended, "");
    if (cancelled) {
      cancel.emit(asio::cancellation_type::terminal);
    } else {
      second->notify();
    }
    io.run();
    EXPECT_EQ(ended, cancelled ? "cancelled" : "won 1 2");
  }
}

}  // namespace
}  // namespace quorvan::base
