/*
 * Checks that a game's crashes are picked out of the event log and turned into rows, and that a
 * failed read still delivers one row. The first test goes through the platform's event log; the
 * second passes its own failing query and takes the result from a one-shot channel.
 */
#include "client_gui/game_crashes.hpp"

#include <gtest/gtest.h>

#include "platform/event_log.hpp"
#include "testing/temporary_machine.hpp"

namespace quorvan::client_gui {
namespace {

TEST(GameCrashes, TheGamesRecentCrashesAreReadFromTheApplicationLog) {
  test::TemporaryMachine machine;
  auto source = platform::register_event_source("Application Error");
  ASSERT_TRUE(source);
  const std::vector<std::string> crash{"Tolvar.exe", "2.1", "0", "UnityPlayer.dll", "1", "2",
                                       "c0000005"};
  const std::vector<std::string> other{"notepad.exe", "1.0", "0", "ntdll.dll"};
  ASSERT_TRUE(platform::report_event(*source, platform::event_type::kError, 0, 1000, crash));
  ASSERT_TRUE(platform::report_event(*source, platform::event_type::kError, 0, 1000, other));
  // Of the three events only the first counts: the second names another program, and this one has
  // number 1001 instead of 1000.
  ASSERT_TRUE(platform::report_event(*source, platform::event_type::kError, 0, 1001, crash));
  // The name is given in lower case although the event says Tolvar.exe, so letter case must not
  // matter.
  auto rows = query_game_crashes({"tolvar.exe"});
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].title, "Tolvar.exe 2.1 crashed");
  EXPECT_EQ((*rows)[0].detail, "Faulting module: UnityPlayer.dll, exception code c0000005");
  platform::deregister_event_source(*source);
}

TEST(GameCrashes, AnUnreadableLogGivesTheOneNoticeRow) {
  auto [sender, receiver] = base::OneShot<std::vector<GameCrashRow>>::make();
  auto thread = start_game_crash_query(std::move(sender), platform::RepaintRequest{}, [] {
    return base::Result<std::vector<GameCrashRow>>(base::fail("event log unavailable"));
  });
  ASSERT_TRUE(thread);
  // After the join the sender's work is over, so try_take need not wait.
  thread->join();
  std::optional<std::vector<GameCrashRow>> rows;
  ASSERT_EQ(receiver.try_take(rows), base::OneShot<std::vector<GameCrashRow>>::Receiver::Outcome::value);
  EXPECT_EQ(*rows, (std::vector<GameCrashRow>{{"Game crash details", "Windows crash history unavailable"}}));
}

}  // namespace
}  // namespace quorvan::client_gui
