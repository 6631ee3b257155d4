/*
 * Checks when the scan for open games runs and how its outcome decides whether an update may
 * start. Scan stands in for the process finder, counts its calls and keeps the names it was asked
 * for, while GamesOpenCheck carries the result and the time limit from one call to the next. Each
 * call gets its time as an argument, so the tests need no real waiting.
 */
#include "client_core/games/games_open_check.hpp"

#include <gtest/gtest.h>

namespace quorvan::client_core {
namespace {

using Clock = std::chrono::steady_clock;

struct Scan {
  std::optional<std::string> running;
  bool fails = false;
  int scans = 0;
  std::vector<std::string> last_names;
  // The finder refers to this Scan, so changing running or fails between two checks changes the
  // next answer.
  RunningProcessFinder finder() {
    return [this](const std::vector<std::string>& names)
               -> base::Result<std::optional<std::string>, std::uint32_t> {
      // Counted before the failure branch, so a failed scan counts as well.
      ++scans;
      last_names = names;
      if (fails) return base::fail(std::uint32_t{5});
      return running;
    };
  }
};

api_types::GameCatalogEntry entry(std::string slug, std::vector<std::string> executables) {
  api_types::GameCatalogEntry e;
  e.slug = std::move(slug);
  e.executables = std::move(executables);
  return e;
}

TEST(GamesOpenCheck, AnUnforcedCheckScansOncePerSecondAndAForcedOneAtOnce) {
  Scan scan;
  GamesOpenCheck check;
  AutoRoutingSettings settings;
  const auto t0 = Clock::now();
  check_games_open(check, false, settings, {}, scan.finder(), t0);
  check_games_open(check, false, settings, {}, scan.finder(), t0 + std::chrono::milliseconds(999));
  EXPECT_EQ(scan.scans, 1);
  // The forced scan at 999 ms also restarts the second: the unforced check at 2 s comes 1001 ms
  // after it and scans again.
  check_games_open(check, true, settings, {}, scan.finder(), t0 + std::chrono::milliseconds(999));
  EXPECT_EQ(scan.scans, 2);
  check_games_open(check, false, settings, {}, scan.finder(), t0 + std::chrono::seconds(2));
  EXPECT_EQ(scan.scans, 3);
  EXPECT_EQ(check.result, GamesOpenResult::NoneOpen);
  EXPECT_EQ(update_wait_text(check), "Starting the update\u2026");
}

TEST(GamesOpenCheck, TheOpenGameIsNamedAndAFailedScanIsUnsure) {
  Scan scan;
  scan.running = "Tolvar.exe";
  GamesOpenCheck check;
  check_games_open(check, true, {}, {}, scan.finder(), Clock::now());
  EXPECT_EQ(check.result, GamesOpenResult::Open);
  EXPECT_EQ(update_wait_text(check), "Close Tolvar.exe to update Quorvan.");
  // running still holds Tolvar.exe, yet the failure wins: a scan that failed may neither name a
  // game nor clear the way for the update.
  scan.fails = true;
  check_games_open(check, true, {}, {}, scan.finder(), Clock::now());
  EXPECT_EQ(update_wait_text(check), "Checking whether any games are open\u2026");
}

TEST(GamesOpenCheck, AnEnabledGameOfUnknownExecutableKeepsTheUpdateWaiting) {
  Scan scan;
  GamesOpenCheck check;
  AutoRoutingSettings settings;
  settings.games["mystery"].enabled = true;
  check_games_open(check, true, settings, {}, scan.finder(), Clock::now());
  // The scan found nothing, but it could not look for a game whose executable nobody knows, so the
  // result is Unsure rather than NoneOpen.
  EXPECT_EQ(check.result, GamesOpenResult::Unsure);
  settings.games["mystery"].enabled = false;
  check_games_open(check, true, settings, {}, scan.finder(), Clock::now());
  EXPECT_EQ(check.result, GamesOpenResult::NoneOpen);

  // A catalogue entry without executables does not make it known; a later one of the slug does.
  settings.games["mystery"].enabled = true;
  // Both entries of the slug stay in the list, so the search must go on past the one without
  // executables.
  std::vector<api_types::GameCatalogEntry> catalogue{entry("mystery", {})};
  check_games_open(check, true, settings, catalogue, scan.finder(), Clock::now());
  EXPECT_EQ(check.result, GamesOpenResult::Unsure);
  catalogue.push_back(entry("mystery", {"Mystery.exe"}));
  check_games_open(check, true, settings, catalogue, scan.finder(), Clock::now());
  EXPECT_EQ(check.result, GamesOpenResult::NoneOpen);

  // A verified location names the executable as well; the three known slugs need none.
  AutoRoutingSettings located;
  // The last component of the path, Other.exe, becomes the name to scan for.
  located.games["other"].locations.push_back({"C:\\Games\\Other\\Other.exe", {}, {}, 0});
  located.games["zilo"];
  check_games_open(check, true, located, {}, scan.finder(), Clock::now());
  EXPECT_EQ(check.result, GamesOpenResult::NoneOpen);
  // Five fixed names come first and the located one last; the comparison covers the order too.
  const std::vector<std::string> names{"Tolvar.exe", "RustClient.exe", "Rust.exe", "Zilo.exe",
                                       "Varnholt.exe", "Other.exe"};
  EXPECT_EQ(scan.last_names, names);
}

}  // namespace
}  // namespace quorvan::client_core
