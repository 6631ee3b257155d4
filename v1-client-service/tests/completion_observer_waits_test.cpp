// The completion observer's waits against its stop flag: a client (or the served client's
// handler ending) and a stop change ready at one wake-up are each taken about half the time, and
// a client the stop change won over is still the instance's afterwards.
#include "completion_observer_waits.hpp"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <thread>

#include "testing/temporary_machine.hpp"
#include "v1_client_service/runtime_pipe.hpp"

namespace quorvan::v1_client_service {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr int kWakeUps = 400;

struct Case {
  const char* name;
  bool work;  // a client waiting, or the handler ended
  bool stop;  // a stop change not yet read
  // The share of wake-ups the work must win, in per cent.
  int least;
  int most;
};

const Case kCases[] = {
    {"both ready", true, true, 35, 65},
    {"only the work", true, false, 100, 100},
    {"only the stop", false, true, 0, 0},
};

// The observer's stop flag, with the one waker its waits sleep on, and their random order.
struct Observer {
  StopFlag::Sender flag{false};
  StopFlag::Receiver stop = flag.subscribe();
  std::shared_ptr<Waker> waker = std::make_shared<Waker>();
  base::RandomOrder order;

  Observer() { stop.add_waker(waker); }
};

template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); },
      asio::detached);
  io.restart();
  io.run();
  EXPECT_TRUE(out.has_value());
  return std::move(out).value();
}

TEST(CompletionObserverWaits, AClientAndAStopChangeReadyTogetherAreEachTakenAboutHalfTheTime) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    test::TemporaryMachine machine;
    asio::io_context io;
    Observer o;
    auto pipe = create_runtime_pipe_instance(true);
    ASSERT_TRUE(pipe.ok());
    platform::PipeArrivals arrivals(io.get_executor(), pipe.value(), o.waker);

    std::optional<base::Result<platform::NamedPipeClient, std::uint32_t>> client;
    if (c.work) {
      // The open is answered by the first wait, before the stop changes.
      std::thread opener([&] {
        client.emplace(platform::NamedPipeClient::open(kRuntimePipeName, 0xC0000000,
                                                       std::chrono::steady_clock::now() + 10s));
      });
      auto first = run(io, wait_client_or_stop(arrivals, pipe.value(), o.stop, o.order));
      opener.join();
      ASSERT_TRUE(first.has_value());
      ASSERT_TRUE(first->ok()) << first->error();
      ASSERT_TRUE(client->ok()) << client->error();
    }
    if (c.stop) o.flag.send(false);

    int clients = 0;
    for (int n = 0; n < kWakeUps; ++n) {
      if (run(io, wait_client_or_stop(arrivals, pipe.value(), o.stop, o.order)).has_value())
        ++clients;
    }
    EXPECT_GE(clients * 100, c.least * kWakeUps);
    EXPECT_LE(clients * 100, c.most * kWakeUps);
    if (c.work) {
      // However often the stop won, the client is still the instance's.
      const std::array<std::uint8_t, 2> bytes{7, 9};
      ASSERT_TRUE(pipe.value().write_all(bytes, std::chrono::steady_clock::now() + 5s).ok());
      std::array<std::uint8_t, 2> got{};
      ASSERT_TRUE(client->value().read_exact(got, std::chrono::steady_clock::now() + 5s).ok());
      EXPECT_EQ(got, bytes);
    }
  }
}

TEST(CompletionObserverWaits, AHandlerEndAndAStopChangeReadyTogetherAreEachTakenAboutHalfTheTime) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Observer o;
    if (c.stop) o.flag.send(false);

    int finished = 0;
    for (int n = 0; n < kWakeUps; ++n) {
      auto [sender, done] = OneShot<bool>::make();
      done.notify(o.waker);
      if (c.work) sender.send(true);
      // Far enough for the wait never to time out while something is ready.
      const auto wake =
          run(io, wait_served_or_stop(done, o.stop, o.waker, base::Clock::now() + 1h, o.order));
      EXPECT_NE(wake, ServedWake::timed_out);
      if (wake == ServedWake::finished) ++finished;
    }
    EXPECT_GE(finished * 100, c.least * kWakeUps);
    EXPECT_LE(finished * 100, c.most * kWakeUps);
  }
}

// Neither the handler nor the stop: the wait ends at its deadline, and the handler's end that
// comes while it sleeps wakes it.
TEST(CompletionObserverWaits, AServedWaitEndsAtItsDeadlineOrWhenTheHandlerEnds) {
  asio::io_context io;
  Observer o;
  {
    auto [sender, done] = OneShot<bool>::make();
    done.notify(o.waker);
    EXPECT_EQ(
        run(io, wait_served_or_stop(done, o.stop, o.waker, base::Clock::now() + 20ms, o.order)),
        ServedWake::timed_out);
  }
  auto [sender, done] = OneShot<bool>::make();
  done.notify(o.waker);
  // A plain reference: the fuzz build's clang cannot capture a structured binding.
  auto& handler_end = done;
  std::optional<ServedWake> wake;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        wake = co_await wait_served_or_stop(handler_end, o.stop, o.waker, base::Clock::time_point::max(),
                                            o.order);
      },
      asio::detached);
  io.restart();
  io.poll();
  ASSERT_FALSE(wake.has_value());
  sender.send(true);
  io.run();
  ASSERT_TRUE(wake.has_value());
  EXPECT_EQ(*wake, ServedWake::finished);
}

}  // namespace
}  // namespace quorvan::v1_client_service
