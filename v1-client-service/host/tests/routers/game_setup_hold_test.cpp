/*
 * Checks the single event that report_game_setup_hold writes when a game's setup either waits for
 * a retry or is held until the next launch, by comparing its whole text for a table of reason
 * words.
 */
#include "game_setup_hold.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace quorvan::v1_client_service {
namespace {

TEST(GameSetupHold, RetryWordsWaitAndEveryOtherWordHoldsTheFirstGame) {
  // Read at run time because every expected text ends with the process id.
  const std::string pid = std::to_string(::getpid());
  struct Case {
    std::string reason;
    std::vector<std::string> games;
    std::uint64_t retry_s;
    std::string text;
  };
  // Four words lead to the waiting form, which adds "_retry" to the word and prints the delay, up
  // to the largest unsigned 64-bit value. Other words lead to the held form, which keeps the word
  // as the origin and drops the delay.
  const std::vector<Case> cases = {
      {"grant_expired",
       {"alpha"},
       30,
       "Gen2 game setup waiting game=alpha reason=grant_expired_retry retry_s=30 pid=" + pid},
      {"udp_breaker",
       {"alpha", "beta"},
       4,
       "Gen2 game setup waiting game=alpha reason=udp_breaker_retry retry_s=4 pid=" + pid},
      {"udp_dispatcher",
       {"g"},
       0,
       "Gen2 game setup waiting game=g reason=udp_dispatcher_retry retry_s=0 pid=" + pid},
      {"status_refused",
       {"g"},
       18446744073709551615u,
       "Gen2 game setup waiting game=g reason=status_refused_retry retry_s=18446744073709551615 "
       "pid=" +
           pid},
      {"tcp_breaker",
       {"alpha", "beta"},
       30,
       "Gen2 game setup held game=alpha reason=playing_direct_until_next_launch "
       "origin=tcp_breaker pid=" +
           pid},
      // Compared exactly: case and suffixes matter.
      {"Grant_expired",
       {"g"},
       5,
       "Gen2 game setup held game=g reason=playing_direct_until_next_launch "
       "origin=Grant_expired pid=" +
           pid},
      {"udp_breaker_retry",
       {"g"},
       5,
       "Gen2 game setup held game=g reason=playing_direct_until_next_launch "
       "origin=udp_breaker_retry pid=" +
           pid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    std::vector<std::pair<std::uint32_t, std::string>> written;
    report_game_setup_hold(c.reason, c.games, c.retry_s, [&](std::uint32_t id, std::string text) {
      written.emplace_back(id, std::move(text));
    });
    // One event is written even when two games are listed, and it names the first.
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].first, 18228u);
    EXPECT_EQ(written[0].second, c.text);
  }
}

}  // namespace
}  // namespace quorvan::v1_client_service
