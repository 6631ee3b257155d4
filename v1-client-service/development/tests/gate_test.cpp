#include "gate.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvan::v1_client_service {
namespace {

using api_types::V1WatchedGame;
using namespace std::chrono_literals;

const MonotonicInstant kNow{std::chrono::seconds(1000)};
constexpr std::uint64_t kCreated = 500;  // connection-intent counter at service start

V1WatchedGame game(std::string slug, std::string executable, bool hold = false) {
  V1WatchedGame g;
  g.slug = std::move(slug);
  api_types::ProcessMatcher matcher;
  matcher.executable = std::move(executable);
  g.process_matchers = {matcher};
  g.hold = hold;
  return g;
}

std::vector<V1WatchedGame> games(std::size_t count) {
  std::vector<V1WatchedGame> list;
  for (std::size_t i = 0; i < count; ++i) list.push_back(game("g" + std::to_string(i), "g.exe"));
  return list;
}

std::string outcome(const base::Result<bool>& result) {
  if (!result.ok()) return result.error().message;
  return *result ? "changed" : "unchanged";
}

TEST(AcceptWatchGames, RevisionRules) {
  const std::string kStale(kWatchRevisionRefused);
  struct Case {
    std::uint64_t revision;
    std::uint64_t upper_bound;
    std::string expect;
  };
  // Applied in order to one gate, so each row sees the revisions the rows before it consumed.
  const std::vector<Case> steps = {
      {0, 1000, kStale},             // missing
      {kCreated, 1000, kStale},      // pre-service
      {kCreated - 1, 1000, kStale},  // pre-service
      {1001, 1000, kStale},          // future
      {kCreated + 1, kCreated + 1, "changed"},
      {kCreated + 1, 1000, kStale},  // replayed
      {kCreated + 3, 1000, "unchanged"},
      {kCreated + 2, 1000, kStale},  // older than the last seen
  };
  GamesWatchGate gate(kCreated);
  for (std::size_t n = 0; n < steps.size(); ++n) {
    auto result =
        accept_watch_games(gate, games(1), 1000, steps[n].revision, steps[n].upper_bound, kNow);
    EXPECT_EQ(outcome(result), steps[n].expect) << "step " << n;
  }
  EXPECT_EQ(gate.last_accepted_revision, kCreated + 3);
  EXPECT_EQ(gate.last_seen_revision, kCreated + 3);
}

TEST(AcceptWatchGames, UnreadableCounterRefusesEverything) {
  GamesWatchGate gate(std::nullopt);
  EXPECT_EQ(outcome(accept_watch_games(gate, games(1), 1000, UINT64_MAX, UINT64_MAX, kNow)),
            std::string(kWatchRevisionRefused));
}

TEST(AcceptWatchGames, HoldConsumesRevisionButKeepsWatch) {
  GamesWatchGate gate(kCreated);
  ASSERT_TRUE(accept_watch_games(gate, games(2), 1000, 600, 10'000, kNow).ok());
  const auto before = gate.watched_games;
  const auto deadline = gate.deadline;

  // A hold on the 65th game still refuses: the hold test runs before the list is cut.
  std::vector<V1WatchedGame> held = games(65);
  held[64].hold = true;
  EXPECT_EQ(outcome(accept_watch_games(gate, held, 1000, 601, 10'000, kNow + 1s)),
            std::string(kDriverHoldNotice));
  EXPECT_EQ(gate.watched_games, before);
  EXPECT_EQ(gate.deadline, deadline);
  EXPECT_EQ(gate.last_accepted_revision, 600u);

  EXPECT_EQ(outcome(accept_watch_games(gate, games(1), 1000, 601, 10'000, kNow)),
            std::string(kWatchRevisionRefused));
  EXPECT_EQ(outcome(accept_watch_games(gate, games(1), 1000, 602, 10'000, kNow)), "changed");
  EXPECT_EQ(kDriverHoldNotice.size(), 151u);
}

TEST(AcceptWatchGames, ListCapChangeAndLease) {
  std::vector<V1WatchedGame> reversed = games(3);
  std::reverse(reversed.begin(), reversed.end());
  std::vector<V1WatchedGame> other_path = games(3);
  other_path[1].verified_paths = {"C:\\Games\\g1.exe"};
  std::vector<V1WatchedGame> cased = games(3);
  cased[2].process_matchers[0].executable = "G.exe";
  std::vector<V1WatchedGame> sixty_five = games(64);
  sixty_five.push_back(game("extra", "x.exe"));

  struct Case {
    const char* what;
    std::vector<V1WatchedGame> previous;
    std::vector<V1WatchedGame> next;
    std::uint32_t lease_ms;
    std::string expect;
    std::optional<std::chrono::milliseconds> lease;  // none: watch ended
    std::size_t kept;
  };
  const std::vector<Case> cases = {
      {"same list", games(3), games(3), 1000, "unchanged", 1000ms, 3},
      {"other order", games(3), reversed, 1000, "changed", 1000ms, 3},
      {"verified path", games(3), other_path, 1000, "changed", 1000ms, 3},
      {"matcher case", games(3), cased, 1000, "changed", 1000ms, 3},
      {"shorter", games(3), games(2), 1000, "changed", 1000ms, 2},
      {"65th dropped", games(64), sixty_five, 1000, "unchanged", 1000ms, 64},
      {"lease capped", games(1), games(1), 45'000, "unchanged", 30'000ms, 1},
      {"lease at cap", games(1), games(1), 30'000, "unchanged", 30'000ms, 1},
      {"lease under cap", games(1), games(1), 29'999, "unchanged", 29'999ms, 1},
      {"lease zero", games(1), games(2), 0, "changed", std::nullopt, 0},
      {"lease zero same", games(2), games(2), 0, "unchanged", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    GamesWatchGate gate(kCreated);
    ASSERT_TRUE(accept_watch_games(gate, c.previous, 1000, 600, 10'000, kNow).ok()) << c.what;
    EXPECT_EQ(outcome(accept_watch_games(gate, c.next, c.lease_ms, 601, 10'000, kNow)), c.expect)
        << c.what;
    EXPECT_EQ(gate.last_accepted_revision, 601u) << c.what;
    EXPECT_EQ(gate.watched_games.size(), c.kept) << c.what;
    if (c.lease) {
      EXPECT_EQ(gate.deadline, kNow + *c.lease) << c.what;
    } else {
      EXPECT_FALSE(gate.deadline.has_value()) << c.what;
      EXPECT_FALSE(report_games_watch(gate, kNow, {}, true).has_value()) << c.what;
    }
  }
}

TEST(ReportGamesWatch, LiveWatchWithRunningGames) {
  GamesWatchGate gate(kCreated);
  V1WatchedGame alpha = game("alpha", "alpha.exe");
  api_types::ProcessMatcher signed_matcher;
  signed_matcher.executable = "shared.exe";
  signed_matcher.publisher = "Studio";
  alpha.process_matchers.push_back(signed_matcher);
  V1WatchedGame beta = game("beta", "shared.exe");
  V1WatchedGame idle = game("idle", "none.exe");
  ASSERT_TRUE(accept_watch_games(gate, {alpha, beta, idle}, 5000, 700, 10'000, kNow).ok());

  std::vector<v1_data_plane::ScannedProcess> processes = {
      {"ALPHA.EXE", "C:\\a\\alpha.exe", std::nullopt, std::nullopt, std::nullopt, 11, 1},
      {"shared.exe", "C:\\s\\shared.exe", std::nullopt, "STUDIO", std::nullopt, 22, 2},
      {"other.exe", "C:\\o\\other.exe", std::nullopt, std::nullopt, std::nullopt, 33, 3},
  };
  auto status = report_games_watch(gate, kNow + 4999ms, processes, false);
  ASSERT_TRUE(status.has_value());
  api_types::V1WatchStatus expect;
  expect.policy_revision = 700;
  expect.processes_known = false;
  expect.observed_slugs = {"alpha", "beta", "idle"};
  expect.observed_processes = {{1, 11}, {2, 22}, {3, 33}};
  expect.running = {
      {"alpha", 1, 11, "C:\\a\\alpha.exe", std::nullopt, false},
      {"alpha", 2, 22, "C:\\s\\shared.exe", "STUDIO", true},
      {"beta", 2, 22, "C:\\s\\shared.exe", "STUDIO", false},
  };
  expect.hold_error = std::string(kDriverHoldNotice);
  EXPECT_EQ(*status, expect);

  // Exactly at the deadline the watch has lapsed.
  EXPECT_FALSE(report_games_watch(gate, kNow + 5000ms, processes, true).has_value());
  auto empty = report_games_watch(gate, kNow, {}, true);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->processes_known);
  EXPECT_TRUE(empty->observed_processes.empty());
  EXPECT_TRUE(empty->running.empty());
}

TEST(ReportGamesWatch, NothingBeforeAnyWatch) {
  GamesWatchGate gate(kCreated);
  EXPECT_FALSE(report_games_watch(gate, kNow, {}, true).has_value());
}

}  // namespace
}  // namespace quorvan::v1_client_service
