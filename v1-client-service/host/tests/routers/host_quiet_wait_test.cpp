#include "host_quiet_wait.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <functional>
#include <vector>

namespace quorvan::v1_client_service {
namespace {

namespace asio = boost::asio;
using std::chrono::seconds;
using Step = QuietWaitState::Step;

GameFileState present(std::uint64_t inode) {
  platform::GameFileIdentity identity;
  identity.inode = inode;
  return identity;
}
const GameFileState kAbsent = GameFileMissing{};
const GameFileState kUnreadable = GameFileFailed{platform::FileFailure{5, false, "denied"}};

TEST(QuietWaitDelays, GrowWithTheAttemptsAndTheLimitWithReadiness) {
  const std::vector<std::pair<std::uint32_t, long>> delays = {
      {0, 0},  {1, 0},  {2, 2},  {3, 4},   {4, 8},
      {5, 16}, {6, 32}, {7, 60}, {40, 60}, {UINT32_MAX, 60}};
  for (const auto& [attempts, delay] : delays) {
    EXPECT_EQ(quiet_wait_delay(attempts), seconds(delay)) << attempts;
  }
  EXPECT_EQ(quiet_wait_limit(false), seconds(60));
  EXPECT_EQ(quiet_wait_limit(true), seconds(600));
}

// Passes one second apart from the wait's start; what each pass sees is given per second.
struct Passes {
  Clock::time_point start = Clock::now();
  QuietWaitState state;
  Passes(seconds delay, seconds limit) : state(start, delay, limit) {}
  // The step of the pass at `second`.
  Step at(long second, std::optional<GameFileSnapshot> snapshot) {
    return state.pass(std::move(snapshot), start + seconds(second));
  }
};

TEST(QuietWaitState, ReadyAfterThreeQuietSecondsAndNotBeforeTheDelay) {
  Passes first(seconds(0), seconds(60));
  for (long s = 0; s < 3; ++s) EXPECT_EQ(first.at(s, {{present(1), kUnreadable}}), Step::again);
  EXPECT_EQ(first.at(3, {{present(1), kUnreadable}}), Step::ready);

  // The third quiet attempt waits 4 s even though the files were quiet all along.
  Passes third(quiet_wait_delay(3), seconds(60));
  for (long s = 0; s < 4; ++s) EXPECT_EQ(third.at(s, {{present(1)}}), Step::again) << s;
  EXPECT_EQ(third.at(4, {{present(1)}}), Step::ready);
}

TEST(QuietWaitState, ChangesFailedPassesAndKindsRestartTheQuietSpan) {
  // A file replaced every 2 s keeps the wait going and never gives up.
  Passes replaced(seconds(0), seconds(60));
  for (long s = 0; s < 700; ++s) {
    ASSERT_EQ(replaced.at(s, {{present(static_cast<std::uint64_t>(s / 2))}}), Step::again) << s;
  }
  // A failed pass makes the next good one count as changed.
  Passes failed(seconds(0), seconds(60));
  EXPECT_EQ(failed.at(0, {{present(1)}}), Step::again);
  EXPECT_EQ(failed.at(2, std::nullopt), Step::again);
  EXPECT_EQ(failed.at(3, {{present(1)}}), Step::again);
  EXPECT_EQ(failed.at(5, {{present(1)}}), Step::again);
  EXPECT_EQ(failed.at(6, {{present(1)}}), Step::ready);
  // An entry that changes kind, or a different number of entries, is a change too.
  Passes kinds(seconds(0), seconds(60));
  EXPECT_EQ(kinds.at(0, {{present(1), kUnreadable}}), Step::again);
  EXPECT_EQ(kinds.at(2, {{present(1), present(2)}}), Step::again);
  EXPECT_EQ(kinds.at(4, {{present(1), present(2), present(2)}}), Step::again);
  EXPECT_EQ(kinds.at(6, {{present(1), present(2), present(2)}}), Step::again);
  EXPECT_EQ(kinds.at(7, {{present(1), present(2), present(2)}}), Step::ready);
}

TEST(QuietWaitState, AbsentFilesGiveUpAtTheLimitAndAReturnRestartsTheCount) {
  struct Case {
    seconds limit;
    long last_again;
  };
  for (const Case& c : {Case{quiet_wait_limit(false), 59}, Case{quiet_wait_limit(true), 599}}) {
    Passes absent(seconds(0), c.limit);
    for (long s = 0; s <= c.last_again; ++s) {
      ASSERT_EQ(absent.at(s, {{present(1), kAbsent}}), Step::again) << s;
    }
    EXPECT_EQ(absent.at(c.last_again + 1, {{present(1), kAbsent}}), Step::gave_up);
  }
  Passes back(seconds(0), seconds(60));
  for (long s = 0; s < 10; ++s) EXPECT_EQ(back.at(s, {{kAbsent}}), Step::again);
  EXPECT_EQ(back.at(10, {{present(1)}}), Step::again);
  EXPECT_EQ(back.at(12, {{present(1)}}), Step::again);
  EXPECT_EQ(back.at(13, {{present(1)}}), Step::ready);
  // Absent again later: the count starts from that pass, not the first absence.
  Passes again(seconds(0), seconds(60));
  EXPECT_EQ(again.at(0, {{kAbsent}}), Step::again);
  EXPECT_EQ(again.at(1, {{present(1), present(2)}}), Step::again);
  EXPECT_EQ(again.at(30, {{kAbsent}}), Step::again);
  EXPECT_EQ(again.at(89, {{kAbsent}}), Step::again);
  EXPECT_EQ(again.at(90, {{kAbsent}}), Step::gave_up);
}

struct Waiting;
asio::awaitable<void> run(Waiting* waiting, StopFlag::Receiver stop, BlockingSpawner spawn,
                          SnapshotTaker take, seconds limit);

// The wait on a strand, its snapshots handed to the test's pool.
struct Waiting {
  asio::io_context io;
  std::vector<std::function<void()>> jobs;
  bool run_inline = false;
  std::optional<base::Result<QuietWaitEnd, ServiceError>> end;
  void start(StopFlag::Receiver stop, SnapshotTaker take, seconds limit = seconds(60)) {
    BlockingSpawner spawn = [this](std::function<void()> job) {
      if (run_inline) {
        job();
      } else {
        jobs.push_back(std::move(job));
      }
      return true;
    };
    asio::co_spawn(asio::make_strand(io), run(this, std::move(stop), spawn, std::move(take), limit),
                   [](std::exception_ptr) {});
    settle();
  }
  void settle() {
    for (int i = 0; i < 100; ++i) io.poll();
  }
};

asio::awaitable<void> run(Waiting* waiting, StopFlag::Receiver stop, BlockingSpawner spawn,
                          SnapshotTaker take, seconds limit) {
  std::vector<std::string> paths{"C:\\Games\\a.exe"};
  auto end = co_await game_files_quiet_wait(std::move(paths), seconds(0), limit, std::move(stop),
                                            std::move(spawn), std::move(take));
  waiting->end = std::move(end);
}

TEST(GameFilesQuietWait, AStopBeforeOrDuringASnapshotEndsItStopped) {
  StopFlag::Sender raised(true);
  Waiting before;
  int taken = 0;
  auto count = [&](const std::vector<std::string>&) -> std::optional<GameFileSnapshot> {
    ++taken;
    return GameFileSnapshot{present(1)};
  };
  before.start(raised.subscribe(), count);
  ASSERT_TRUE(before.end.has_value());
  ASSERT_TRUE(before.end->ok());
  EXPECT_EQ(before.end->value(), QuietWaitEnd::stopped);
  EXPECT_TRUE(before.jobs.empty());

  StopFlag::Sender stop(false);
  Waiting during;
  during.start(stop.subscribe(), count);
  ASSERT_EQ(during.jobs.size(), 1u);
  EXPECT_FALSE(during.end.has_value());
  stop.send(true);
  during.settle();
  ASSERT_TRUE(during.end.has_value());
  ASSERT_TRUE(during.end->ok());
  EXPECT_EQ(during.end->value(), QuietWaitEnd::stopped);
  // The abandoned snapshot finishes alone.
  during.jobs.front()();
  EXPECT_EQ(taken, 1);

  StopFlag::Sender gone_owner(false);
  Waiting gone;
  gone.start(gone_owner.subscribe(), count);
  gone_owner.release();
  gone.settle();
  ASSERT_TRUE(gone.end.has_value());
  EXPECT_EQ(gone.end->value(), QuietWaitEnd::stopped);
}

TEST(GameFilesQuietWait, FilesAbsentForTheLimitEndItAsMissing) {
  StopFlag::Sender stop(false);
  Waiting waiting;
  waiting.run_inline = true;
  waiting.start(
      stop.subscribe(),
      [](const std::vector<std::string>& paths) -> std::optional<GameFileSnapshot> {
        EXPECT_EQ(paths, (std::vector<std::string>{"C:\\Games\\a.exe"}));
        return GameFileSnapshot{kAbsent};
      },
      seconds(0));
  ASSERT_TRUE(waiting.end.has_value());
  ASSERT_FALSE(waiting.end->ok());
  EXPECT_EQ(waiting.end->error().display(), "selected game files missing");
}

}  // namespace
}  // namespace quorvan::v1_client_service
