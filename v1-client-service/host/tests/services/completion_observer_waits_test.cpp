// The completion observer's waits against its stop flag: a client (or the served client's
// handler ending, or its time running out) and a stop change ready at one wake-up are each taken
// about half the time, and a client the stop change won over is still the instance's afterwards.
#include "completion_observer_waits.hpp"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <thread>

#include "testing/machine/temporary_machine.hpp"
#include "v1_client_service/runtime_pipe.hpp"

namespace quorvan::v1_client_service {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr int kWakeUps = 400;

// The observer's stop flag, with the one waker its waits sleep on, and their random order.
struct Observer {
  StopFlag::Sender flag{false};
  StopFlag::Receiver stop = flag.subscribe();
  std::shared_ptr<Waker> waker = std::make_shared<Waker>();
  base::RandomOrder order;

  Observer() { stop.add_waker(waker); }
};

// Runs `task` on `io` until it has its answer. Not until `io` runs out of work: the pipe's
// arrivals keep their watches armed for as long as they live, so a context that waits for them
// would wait for the next client, which never comes.
template <class T>
std::optional<T> run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); },
      asio::detached);
  io.restart();
  while (!out && io.run_one() > 0) {
  }
  return out;
}

TEST(CompletionObserverWaits, AClientAndAStopChangeReadyTogetherAreEachTakenAboutHalfTheTime) {
  struct Case {
    const char* name;
    bool client;  // a client waiting
    bool stop;    // a stop change not yet read
    // The share of wake-ups the client must win, in per cent.
    int least;
    int most;
  };
  const Case cases[] = {
      {"both ready", true, true, 35, 65},
      {"only the client", true, false, 100, 100},
      {"only the stop", false, true, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TemporaryMachine machine;
    asio::io_context io;
    Observer o;
    auto pipe = create_runtime_pipe_instance(true);
    ASSERT_TRUE(pipe.ok());
    platform::PipeArrivals arrivals(io.get_executor(), pipe.value(), o.waker);

    std::optional<base::Result<platform::NamedPipeClient, std::uint32_t>> client;
    if (c.client) {
      // The open is answered by the first wait, before the stop changes.
      std::thread opener([&] {
        client.emplace(platform::NamedPipeClient::open(kRuntimePipeName, 0xC0000000,
                                                       std::chrono::steady_clock::now() + 10s));
      });
      auto first = run(io, wait_client_or_stop(arrivals, pipe.value(), o.stop, o.order));
      opener.join();
      ASSERT_TRUE(first.has_value());
      ASSERT_TRUE(first->has_value());
      ASSERT_TRUE(first->value().ok()) << first->value().error();
      ASSERT_TRUE(client->ok()) << client->error();
    }
    if (c.stop) o.flag.send(false);

    int clients = 0;
    for (int n = 0; n < kWakeUps; ++n) {
      auto wake = run(io, wait_client_or_stop(arrivals, pipe.value(), o.stop, o.order));
      ASSERT_TRUE(wake.has_value());
      if (wake->has_value()) ++clients;
    }
    EXPECT_GE(clients * 100, c.least * kWakeUps);
    EXPECT_LE(clients * 100, c.most * kWakeUps);
    if (c.client) {
      // However often the stop won, the client is still the instance's.
      const std::array<std::uint8_t, 2> bytes{7, 9};
      ASSERT_TRUE(pipe.value().write_all(bytes, std::chrono::steady_clock::now() + 5s).ok());
      std::array<std::uint8_t, 2> got{};
      ASSERT_TRUE(client->value().read_exact(got, std::chrono::steady_clock::now() + 5s).ok());
      EXPECT_EQ(got, bytes);
    }
  }
}

TEST(CompletionObserverWaits, AHandlersEndOrTimeAndAStopChangeReadyTogetherAreEachTakenAboutHalf) {
  enum class Handler { running, ended, out_of_time };
  struct Case {
    const char* name;
    Handler handler;
    bool stop;  // a stop change not yet read
    // The share of wake-ups the handler's branch must win, in per cent.
    int least;
    int most;
  };
  const Case cases[] = {
      {"handler ended, stop changed", Handler::ended, true, 35, 65},
      {"handler out of time, stop changed", Handler::out_of_time, true, 35, 65},
      {"only the handler's end", Handler::ended, false, 100, 100},
      {"only the stop", Handler::running, true, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Observer o;
    if (c.stop) o.flag.send(false);
    // Past for a handler out of time; otherwise far enough never to pass during the test.
    const auto deadline = c.handler == Handler::out_of_time ? base::Clock::now() - 1s
                                                            : base::Clock::now() + 1h;
    const ServedWake handler_wake =
        c.handler == Handler::out_of_time ? ServedWake::timed_out : ServedWake::finished;

    int handler = 0;
    for (int n = 0; n < kWakeUps; ++n) {
      auto [sender, done] = OneShot<bool>::make();
      done.notify(o.waker);
      if (c.handler == Handler::ended) sender.send(true);
      const auto wake = run(io, wait_served_or_stop(done, o.stop, o.waker, deadline, o.order));
      ASSERT_TRUE(wake.has_value());
      if (*wake != ServedWake::stop) {
        EXPECT_EQ(*wake, handler_wake);
        ++handler;
      }
    }
    EXPECT_GE(handler * 100, c.least * kWakeUps);
    EXPECT_LE(handler * 100, c.most * kWakeUps);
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
        wake = co_await wait_served_or_stop(handler_end, o.stop, o.waker,
                                            base::Clock::time_point::max(), o.order);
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
