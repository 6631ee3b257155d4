// The waits on the channel types: a stop flag's wait ends on its stop or its sender's end, and
// a one-shot's value is received once it is sent from another thread.
#include "base/async_wait.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <string>
#include <thread>

namespace quorvan::base {
namespace {

namespace asio = boost::asio;

void rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

// A stop raised before the wait, one raised by another thread during it, and a sender that goes.
TEST(UntilStopped, EndsOnTheStopOrTheSendersEnd) {
  enum class Way { before, during, sender_gone };
  for (const Way way : {Way::before, Way::during, Way::sender_gone}) {
    SCOPED_TRACE(static_cast<int>(way));
    asio::io_context io;
    std::optional<StopFlag::Sender> flag(std::in_place, false);
    auto receiver = flag->subscribe();
    if (way == Way::before) flag->send(true);
    bool ended = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await until_stopped(receiver);
          ended = true;
        },
        rethrow);
    io.poll();
    EXPECT_EQ(ended, way == Way::before);
    std::thread stopper([&] {
      if (way == Way::during) flag->send(true);
      if (way == Way::sender_gone) flag.reset();
    });
    io.run();
    stopper.join();
    EXPECT_TRUE(ended);
  }
}

// A value sent by another thread while the task waits is received; a sender that goes unsent
// is received as none.
TEST(Receive, TheValueSentOrNoneOnceTheSenderIsGone) {
  for (const bool sent : {true, false}) {
    SCOPED_TRACE(sent ? "sent" : "sender gone");
    asio::io_context io;
    auto [sender, receiver] = OneShot<std::string>::make();
    std::optional<std::optional<std::string>> got;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto receiving = receive(receiver);
          got = co_await std::move(receiving);
        },
        rethrow);
    io.poll();
    EXPECT_FALSE(got.has_value());
    std::thread sending([&, sender = std::move(sender)]() mutable {
      if (sent) sender.send("value");
    });
    io.run();
    sending.join();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, sent ? std::optional<std::string>("value") : std::nullopt);
  }
}

}  // namespace
}  // namespace quorvan::base
