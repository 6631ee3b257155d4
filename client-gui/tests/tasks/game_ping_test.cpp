#include "client_gui/tasks/game_ping.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "testing/machine/temporary_machine.hpp"

namespace quorvan::client_gui {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kLine =
    "12:00:01 [Network] ConnectUpdater.GetPing completed id=battle address=8.8.8.8 ping=42\n";

std::string ping_line(std::string_view id, std::string_view address, std::string_view ping) {
  return "[Network] ConnectUpdater.GetPing completed " + std::string(id) + " address=" +
         std::string(address) + " ping=" + std::string(ping) + "\n";
}

TEST(GamePing, TheNewestValidLineGivesTheServerAndPing) {
  EXPECT_EQ(find_latest_game_ping(kLine), (GamePing{{8, 8, 8, 8}, 42}));
  const struct {
    std::string text;
    std::optional<GamePing> found;
  } cases[] = {
      {ping_line("id=battle", "8.8.8.8", "10001"), std::nullopt},
      {ping_line("id=battle", "192.168.1.4", "30"), std::nullopt},
      {ping_line("id=battle2", "8.8.8.8", "30"), std::nullopt},
      {ping_line("id=battle", "8.8.8.8", "-5"), std::nullopt},
      {ping_line("id=battle", "8.8.8.8", "+7"), GamePing{{8, 8, 8, 8}, 7}},
      {"[Network] ConnectUpdater.GetPing completed address=8.8.8.8 id=battle ping=9\n", std::nullopt},
      // The newest line is refused: the older valid one of the same pass is used.
      {ping_line("id=battle", "1.1.1.1", "20") + ping_line("id=battle", "8.8.8.8", "10001"),
       GamePing{{1, 1, 1, 1}, 20}},
      {ping_line("id=battle", "1.1.1.1", "20") + ping_line("id=battle", "9.9.9.9", "21"),
       GamePing{{9, 9, 9, 9}, 21}},
  };
  for (const auto& c : cases) EXPECT_EQ(find_latest_game_ping(c.text), c.found) << c.text;
}

class GameLogTest : public ::testing::Test {
 protected:
  void append(std::string_view text) {
    std::ofstream(path, std::ios::app | std::ios::binary) << text;
  }
  test::TemporaryMachine machine;
  std::filesystem::path path = machine.root() / "Player.log";
};

TEST_F(GameLogTest, TheLogIsReadFromItsEndAndOnlyWhatWasAppended) {
  auto missing = read_game_log(path, {});
  EXPECT_EQ(missing.cursor, (GameLogCursor{true, kMissingLogCreated, 0}));

  append(kLine);
  auto first = read_game_log(path, {});  // a log seen for the first time: from its end
  EXPECT_FALSE(first.ping);
  EXPECT_EQ(first.cursor.offset, kLine.size());

  append(ping_line("id=battle", "1.1.1.1", "77"));
  const std::string partial = "[Network] ConnectUpdater.GetPing completed id=battle";
  append(partial);
  auto second = read_game_log(path, first.cursor);
  EXPECT_EQ(second.ping, (GamePing{{1, 1, 1, 1}, 77}));
  const auto size = std::filesystem::file_size(path);
  EXPECT_EQ(second.cursor.offset, size - partial.size());  // the unfinished line waits

  append(" address=9.9.9.9 ping=5\n");
  auto third = read_game_log(path, second.cursor);
  EXPECT_EQ(third.ping, (GamePing{{9, 9, 9, 9}, 5}));
  EXPECT_EQ(third.cursor.offset, std::filesystem::file_size(path));

  // More than 128 KiB appended: only the newest 128 KiB are read.
  append(ping_line("id=battle", "4.4.4.4", "1"));
  append(std::string(200 * 1024, 'x') + "\n");
  auto backlog = read_game_log(path, third.cursor);
  EXPECT_FALSE(backlog.ping);

  std::filesystem::remove(path);
  EXPECT_EQ(read_game_log(path, backlog.cursor).cursor, (GameLogCursor{true, kMissingLogCreated, 0}));
  std::filesystem::create_directory(path);
  EXPECT_EQ(read_game_log(path, backlog.cursor).cursor, GameLogCursor{});
}

TEST(GamePingPoll, WorkersStartEveryTenSecondsAndAreAbandonedAfterThirty) {
  // Shared with the workers, the abandoned one too.
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int started = 0;
    int ended = 0;
  };
  auto gate = std::make_shared<Gate>();
  GamePingState state;
  state.body = [gate](GameLogCursor cursor) -> GamePingResult {
    std::unique_lock lock(gate->mutex);
    ++gate->started;
    gate->changed.notify_all();
    gate->changed.wait(lock, [&] { return gate->open; });
    ++gate->ended;
    gate->changed.notify_all();
    return {GameLogCursor{true, 1, cursor.offset + 10}, std::uint16_t{42}};
  };
  auto set_open = [&](bool open) {
    std::lock_guard lock(gate->mutex);
    gate->open = open;
    gate->changed.notify_all();
  };
  auto wait_for = [&](auto done) {
    std::unique_lock lock(gate->mutex);
    gate->changed.wait(lock, [&] { return done(*gate); });
  };
  const auto t0 = GamePingClock::time_point{} + 1000s;
  set_open(true);
  EXPECT_FALSE(poll_game_ping(state, t0));
  ASSERT_TRUE(state.worker);
  wait_for([](const Gate& g) { return g.ended == 1; });
  while (!state.worker->finished()) std::this_thread::yield();  // the result follows the end
  EXPECT_EQ(poll_game_ping(state, t0 + 1s), 42);
  EXPECT_FALSE(state.worker);
  EXPECT_EQ(state.cursor.offset, 10u);
  EXPECT_EQ(poll_game_ping(state, t0 + 9s), 42);
  EXPECT_FALSE(state.worker);  // not before 10 s
  set_open(false);
  EXPECT_EQ(poll_game_ping(state, t0 + 10s), 42);  // a new worker, which now hangs
  ASSERT_TRUE(state.worker);
  EXPECT_EQ(poll_game_ping(state, t0 + 31s), 42);  // received at 1 s: shown until 31 s inclusive
  EXPECT_FALSE(poll_game_ping(state, t0 + 32s));
  // The worker started at 10 s still runs at 41 s: abandoned, the state emptied, a new one started.
  EXPECT_FALSE(poll_game_ping(state, t0 + 41s));
  EXPECT_EQ(state.cursor, GameLogCursor{});
  EXPECT_FALSE(state.last_ping_at);
  ASSERT_TRUE(state.worker);
  EXPECT_EQ(state.abandoned.size(), 1u);
  wait_for([](const Gate& g) { return g.started == 3; });
  set_open(true);
  wait_for([](const Gate& g) { return g.ended == 3; });
  // Once ended, the abandoned worker is joined at the next poll.
  while (!state.abandoned.front().finished()) std::this_thread::yield();
  (void)poll_game_ping(state, t0 + 42s);
  EXPECT_TRUE(state.abandoned.empty());
}

}  // namespace
}  // namespace quorvan::client_gui
