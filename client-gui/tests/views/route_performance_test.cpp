#include "client_gui/views/route_performance.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <deque>

#include "testing/run_coroutine.hpp"

namespace quorvan::client_gui {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = RoutePerformanceClock;

// Lies well past the clock's zero, so no listed tick can equal a default time point such as the
// initial current.
const auto t0 = Clock::time_point{} + 5000s;

api_types::GameRoutePerformance game(std::string slug) {
  api_types::GameRoutePerformance g;
  g.slug = std::move(slug);
  return g;
}

// The task under a paused clock: each tick is the next instant the test lists, and the task
// ends when the list runs out.
struct PausedTask {
  std::deque<Clock::time_point> ticks;
  // Receives the number of the read, counted from 1 because reads goes up before the call. By
  // default no read finds a sample.
  std::function<std::optional<GameServerSample>(int)> sample_at = [](int) { return std::nullopt; };
  // Runs before a tick is handed out, with the number of ticks already given. A list sent from
  // here is therefore out before the task wakes for that tick.
  std::function<void(int, base::Broadcast<RoutePerformanceGames>::Sender&)> before_tick;
  int reads = 0;
  int ticked = 0;
  std::vector<std::pair<Clock::time_point, api_types::RoutePerformanceReport>> reports;
  Clock::time_point current{};

  // The services refer to this object and to the local sender, so the coroutine must be finished
  // before run returns.
  void run(RoutePerformanceGames games) {
    base::Broadcast<RoutePerformanceGames>::Sender sender(std::move(games));
    RoutePerformanceServices services;
    services.log_path = "/nowhere/Player.log";
    services.windows_build = 22631;
    services.next_tick = [&]() -> asio::awaitable<Clock::time_point> {
      if (ticks.empty()) throw boost::system::system_error(asio::error::operation_aborted);
      if (before_tick) before_tick(ticked, sender);
      ++ticked;
      current = ticks.front();
      ticks.pop_front();
      co_return current;
    };
    services.read_sample = [&](std::filesystem::path, GameLogCursor cursor)
        -> asio::awaitable<GameServerRead> {
      ++reads;
      // Moves the cursor on by one at each read, as a log that keeps growing would.
      co_return GameServerRead{GameLogCursor{true, 1, cursor.offset + 1}, sample_at(reads)};
    };
    services.upload = [&](api_types::RoutePerformanceReport report) -> asio::awaitable<void> {
      reports.emplace_back(current, std::move(report));
      co_return;
    };
    auto task = [](base::Broadcast<RoutePerformanceGames>::Receiver receiver,
                   RoutePerformanceServices s) -> asio::awaitable<int> {
      // The receiver and the services come in by value, so they live in this coroutine's frame
      // while the task runs.
      auto running = run_route_performance(std::move(receiver), std::move(s));
      co_await std::move(running);
      co_return 0;
    };
    // The exception is the expected end. A task that returned by itself would fail the test here.
    EXPECT_THROW(testing::run_coroutine(task(sender.subscribe(), services)),
                 boost::system::system_error);
  }
};

TEST(RoutePerformance, SamplesEveryTickAndReportsEveryThreeHundredSeconds) {
  PausedTask task;
  for (int i = 0; i <= 60; ++i) task.ticks.push_back(t0 + i * 10s);
  task.sample_at = [](int read) -> std::optional<GameServerSample> {
    // Every seventh read finds a sample, and its ping carries the read's number, so a report
    // reveals which read it was taken from. Read n falls at (n - 1) * 10 s: read 28 at 270 s and
    // read 56 at 550 s, the newest before the reports at 300 s and 600 s.
    if (read % 7 != 0) return std::nullopt;
    return GameServerSample{{8, 8, 8, 8}, static_cast<std::uint16_t>(read), std::uint16_t{9}};
  };
  task.run({game("zilo"), game("tolvar")});
  EXPECT_EQ(task.reads, 61);
  ASSERT_EQ(task.reports.size(), 3u);
  EXPECT_EQ(task.reports[0].first, t0);
  EXPECT_EQ(task.reports[1].first, t0 + 300s);
  EXPECT_EQ(task.reports[2].first, t0 + 600s);
  const auto& first = task.reports[0].second;
  EXPECT_FALSE(first.battle);  // the first read only finds where the log ends
  EXPECT_EQ(first.reporting_version, 2);
  EXPECT_EQ(first.windows_build, 22631u);
  EXPECT_EQ(first.client_version, "1.0.11");
  ASSERT_EQ(first.games.size(), 2u);
  // Reads 1..31 lie up to 300 s: the newest sample among them is read 28's.
  ASSERT_TRUE(task.reports[1].second.battle);
  EXPECT_EQ(task.reports[1].second.battle->server, "8.8.8.8");
  EXPECT_EQ(task.reports[1].second.battle->game_ping_ms, 28);
  EXPECT_EQ(task.reports[1].second.battle->os_default_icmp_ms, 9);
  EXPECT_EQ(task.reports[2].second.battle->game_ping_ms, 56);
}

TEST(RoutePerformance, AnOldSampleIsNotSentAndNoneIsSentTwice) {
  PausedTask task;
  // The tick at 10 s is too early for a report. The one at 400 s is due, and the next must be at
  // least 300 s after that, which 710 s satisfies.
  task.ticks = {t0, t0 + 10s, t0 + 400s, t0 + 710s};
  task.sample_at = [](int read) -> std::optional<GameServerSample> {
    if (read != 2 && read != 3) return std::nullopt;
    return GameServerSample{{1, 1, 1, 1}, 5, std::nullopt};
  };
  task.run({game("tolvar")});
  ASSERT_EQ(task.reports.size(), 3u);  // at 0, 400 and 710 s: the missed ticks are not caught up
  EXPECT_TRUE(task.reports[1].second.battle);   // read 3 at 400 s
  EXPECT_FALSE(task.reports[2].second.battle);  // taken by the report before
}

TEST(RoutePerformance, WithoutTolvarNothingIsReadAndTheSampleIsDropped) {
  PausedTask task;
  task.ticks = {t0, t0 + 10s, t0 + 20s, t0 + 300s};
  task.sample_at = [](int) {
    return std::optional<GameServerSample>(GameServerSample{{1, 1, 1, 1}, 5, std::nullopt});
  };
  // Tolvar leaves the games after the second tick.
  task.before_tick = [](int tick, base::Broadcast<RoutePerformanceGames>::Sender& sender) {
    // Two ticks have been given by then, so the third, at 20 s, already sees a list without
    // Tolvar. That leaves two reads, and the report at 300 s goes out without the sample they had
    // found.
    if (tick == 2) sender.send({game("zilo")});
  };
  task.run({game("tolvar")});
  EXPECT_EQ(task.reads, 2);
  ASSERT_EQ(task.reports.size(), 2u);
  EXPECT_FALSE(task.reports[1].second.battle);
}

TEST(RoutePerformance, TheSupervisorFollowsTheAccountAndTheContext) {
  asio::io_context io;  // first: the handles' strands go before it
  int started = 0;
  std::vector<std::shared_ptr<AbortHandle::State>> states;
  RoutePerformanceStarter start = [&](base::Broadcast<RoutePerformanceGames>::Receiver,
                                      SharedContextHandle) {
    ++started;
    // Keeps each task's state, so the test can mark a task as finished without running anything.
    states.push_back(std::make_shared<AbortHandle::State>(asio::make_strand(io.get_executor())));
    return AbortHandle(states.back());
  };
  int built = 0;
  auto games = [&] {
    ++built;
    return RoutePerformanceGames{game("tolvar")};
  };
  auto context = std::make_shared<SharedContext>(client_core::ClientContext{});
  RoutePerformanceFeed feed;
  const std::optional<std::string> alice("alice"), bob("bob");
  supervise_route_performance(feed, context, alice, games, start, t0);
  EXPECT_EQ(started, 1);
  supervise_route_performance(feed, context, alice, games, start, t0 + 1s);
  EXPECT_EQ(built, 1);  // the list is rebuilt at most every 2 s
  supervise_route_performance(feed, context, alice, games, start, t0 + 2s);
  EXPECT_EQ(built, 2);
  // A rebuilt list does not restart the task. A new one starts below when the account changes or
  // the old task has finished.
  EXPECT_EQ(started, 1);
  supervise_route_performance(feed, context, bob, games, start, t0 + 3s);
  EXPECT_EQ(started, 2);
  states.back()->finished = true;  // the task ended: started again
  supervise_route_performance(feed, context, bob, games, start, t0 + 4s);
  EXPECT_EQ(started, 3);
  // With neither a context nor an account, the feed lets go of its task and forgets whom it ran
  // for.
  supervise_route_performance(feed, nullptr, std::nullopt, games, start, t0 + 5s);
  EXPECT_FALSE(feed.task);
  EXPECT_FALSE(feed.account);
}

}  // namespace
}  // namespace quorvan::client_gui
