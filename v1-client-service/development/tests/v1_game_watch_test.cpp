// The games-watch refresher's tick: a lapsed or open-ended watch is let go, a live one is looked
// up, and the status is marked changed only when what the client sees changed.

#include "v1_game_watch.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "testing/run_coroutine.hpp"

namespace quorvan::v1_client_service {
namespace {

using namespace std::chrono_literals;
using v1_data_plane::ScannedProcess;

struct Tick {
  std::shared_ptr<V1ServiceState> state =
      create_v1_service_state("0123456789abcdef0123456789abcdef");
  int queries = 0;
  std::optional<std::vector<ScannedProcess>> answer = std::vector<ScannedProcess>{};
  std::function<void()> on_query;

  bool run() {
    BlockingSpawner inline_pool = [](std::function<void()> job) {
      job();
      return true;
    };
    WatchedProcessQuery query = [this](const std::vector<api_types::ProcessMatcher>&) {
      ++queries;
      if (on_query) on_query();
      return answer;
    };
    return testing::run_coroutine(refresh_v1_game_watch_once(state, inline_pool, query));
  }
  void watch(std::optional<std::chrono::steady_clock::duration> lease) {
    api_types::V1WatchedGame game;
    game.slug = "demo";
    game.process_matchers = {api_types::ProcessMatcher{"game.exe", {}, {}, {}, {}, {}}};
    state->games_watch.watched_games = {game};
    state->games_watch.deadline.reset();
    if (lease) state->games_watch.deadline = std::chrono::steady_clock::now() + *lease;
  }
  std::optional<api_types::V1WatchStatus> shown() { return build_v1_status(*state).watch; }
};

TEST(GameWatchTick, AWatchWithoutDeadlineIsLetGoWithoutAQuery) {
  Tick tick;
  tick.watch(std::nullopt);
  EXPECT_FALSE(tick.run()) << "nothing visible changed: a watch without deadline is not shown";
  EXPECT_EQ(tick.queries, 0);
  EXPECT_TRUE(tick.state->games_watch.watched_games.empty());
}

TEST(GameWatchTick, ALiveWatchShowsItsRunningGameAndRepeatsNothing) {
  Tick tick;
  tick.watch(30s);
  ScannedProcess game;
  game.executable = "game.exe";
  game.path = "C:\\Games\\game.exe";
  game.pid = 42;
  game.created = 7;
  tick.answer = std::vector<ScannedProcess>{game};
  const auto revision = build_v1_status(*tick.state).revision;
  EXPECT_TRUE(tick.run());
  EXPECT_GT(build_v1_status(*tick.state).revision, revision);
  auto shown = tick.shown();
  ASSERT_TRUE(shown);
  EXPECT_TRUE(shown->processes_known);
  ASSERT_EQ(shown->running.size(), 1u);
  EXPECT_EQ(shown->running[0].pid, 42u);
  EXPECT_EQ(shown->running[0].slug, "demo");

  const auto settled = build_v1_status(*tick.state).revision;
  EXPECT_FALSE(tick.run()) << "the same process state publishes nothing";
  EXPECT_EQ(build_v1_status(*tick.state).revision, settled);
  EXPECT_EQ(tick.queries, 2);

  tick.answer.reset();  // the query failed
  EXPECT_TRUE(tick.run());
  shown = tick.shown();
  ASSERT_TRUE(shown);
  EXPECT_FALSE(shown->processes_known);
  // What was last seen stays, known no more.
  ASSERT_EQ(shown->running.size(), 1u);
  EXPECT_EQ(shown->running[0].pid, 42u);
}

TEST(GameWatchTick, AScanIsKnownOnlyForTheWatchItWasMadeForAndOnlyWhileRecent) {
  Tick tick;
  tick.watch(30s);
  // The client moves the watch on while the scan runs: the scan is not kept.
  tick.on_query = [&] {
    tick.state->games_watch.last_accepted_revision += 1;
  };
  tick.run();
  auto shown = tick.shown();
  ASSERT_TRUE(shown);
  EXPECT_FALSE(shown->processes_known);
  tick.on_query = nullptr;
  tick.run();
  shown = tick.shown();
  ASSERT_TRUE(shown);
  EXPECT_TRUE(shown->processes_known);
  // A watch moved on after the scan makes it unknown again, as does its age past 2 s.
  {
    tick.state->games_watch.last_accepted_revision += 1;
  }
  EXPECT_FALSE(tick.shown()->processes_known);
  {
    tick.state->games_watch.last_accepted_revision -= 1;
    *tick.state->observed_at -= 2100ms;
  }
  EXPECT_FALSE(tick.shown()->processes_known);
}

TEST(GameWatchTick, ALapsedWatchIsEmptied) {
  Tick tick;
  tick.watch(30s);
  EXPECT_TRUE(tick.run());
  ASSERT_TRUE(tick.shown());
  tick.watch(-1s);
  EXPECT_FALSE(tick.shown()) << "a lapsed watch is reported absent at once";
  tick.run();
  EXPECT_EQ(tick.queries, 1);
  EXPECT_TRUE(tick.state->games_watch.watched_games.empty());
  EXPECT_FALSE(tick.state->games_watch.deadline);
}

}  // namespace
}  // namespace quorvan::v1_client_service
