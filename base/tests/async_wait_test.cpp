// The waits on the channel types: a stop flag's wait ends on its stop or its sender's end, a wait
// on broadcasts at the first change of any, and a one-shot's value is received once it is sent
// from another thread.
#include "base/async_wait.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <memory>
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

// Either of two broadcasts changing, before the wait or from another thread during it, or a
// sender going ends the wait; an empty receiver beside them never does. The caller's receivers
// keep their seen versions.
TEST(UntilChanged, EndsOnAChangeOfAnyReceiverOrASendersEnd) {
  enum class Way { first_before, second_during, first_gone };
  for (const Way way : {Way::first_before, Way::second_during, Way::first_gone}) {
    SCOPED_TRACE(static_cast<int>(way));
    asio::io_context io;
    std::optional<Broadcast<int>::Sender> first(std::in_place, 0);
    Broadcast<bool>::Sender second(false);
    auto a = first->subscribe();
    auto b = second.subscribe();
    if (way == Way::first_before) first->send(1);
    bool ended = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto changing = until_changed(a, b, Broadcast<int>::Receiver());
          co_await std::move(changing);
          ended = true;
        },
        rethrow);
    io.poll();
    EXPECT_EQ(ended, way == Way::first_before);
    std::thread changer([&] {
      if (way == Way::second_during) second.send(true);
      if (way == Way::first_gone) first.reset();
    });
    io.run();
    changer.join();
    EXPECT_TRUE(ended);
    EXPECT_EQ(a.has_changed(), way == Way::first_before);
    EXPECT_EQ(b.has_changed(), way == Way::second_during);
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
        [&, &receiver = receiver]() -> asio::awaitable<void> {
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

// A wait with no deadline arms no timer, yet its context still knows of it: the context's end
// destroys the coroutine suspended in it (here one that holds its own waker, so nothing else
// would), and a notification before that end wakes it on its strand.
TEST(WaitNotified, AnUntimedWaitEndsOnItsWakeOrWithItsContext) {
  for (const bool woken : {true, false}) {
    SCOPED_TRACE(woken ? "woken" : "context ended");
    struct Mark {
      bool& destroyed;
      ~Mark() { destroyed = true; }
    };
    bool destroyed = false;
    std::optional<bool> notified;
    std::weak_ptr<Waker> watched;
    {
      asio::io_context io;
      asio::co_spawn(
          asio::make_strand(io),
          [&]() -> asio::awaitable<void> {
            Mark mark{destroyed};
            auto waker = std::make_shared<Waker>();
            watched = waker;
            notified = co_await wait_notified(waker, kNoDeadline);
          },
          rethrow);
      io.poll();
      ASSERT_FALSE(destroyed);
      if (woken) {
        std::thread notifier([&] { watched.lock()->notify(); });
        io.run();
        notifier.join();
        EXPECT_EQ(notified, std::optional(true));
      }
    }
    EXPECT_TRUE(destroyed);
    EXPECT_TRUE(watched.expired());
    if (!woken) {
      EXPECT_FALSE(notified.has_value());
    }
  }
}

}  // namespace
}  // namespace quorvan::base
