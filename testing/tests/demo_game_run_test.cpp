// What a play of the road's demo game counts as carried whole.
#include "testing/rigs/demo_game_run.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace quorvan::testing {
namespace {

// A play in which every byte and datagram came back through the expected process.
DemoGamePlay whole_play() {
  // The figures agree with one another: 65536 bytes each way over one connection, and 8 datagrams
  // both in the game's own line and in the count. `not_carried` stays empty, so each case below
  // can break a single part.
  DemoGamePlay play;
  play.tcp = "tcp local=127.0.0.1:40000 sent=65536 received=65536 intact=yes";
  play.udp = "udp local=127.0.0.1:40001 sent=8 received=8 bytes_sent=800 bytes_received=800";
  play.game_exit = 0;
  play.echo_exit = 0;
  play.connections = 1;
  play.datagrams = 8;
  return play;
}

// The spoiled plays must give exactly one shortfall, so a fault in one part must not be reported
// under another as well.
TEST(DemoGamePlay, OnlyAPlayCarriedWholeHasNoShortfall) {
  EXPECT_EQ(whole_play().shortfalls(), std::vector<std::string>{});

  struct Case {
    const char* name;
    std::function<void(DemoGamePlay&)> spoil;
    std::string shortfall;
  };
  // A bad line is quoted whole after its label, and an empty one leaves only the label. Agreement
  // alone is not enough: `sent=7 received=7` matches itself but is still a shortfall. Connections
  // fail both above and below one, and a game exit of -1 is reported like any other nonzero code.
  const std::vector<Case> cases{
      {"bytes changed", [](DemoGamePlay& p) { p.tcp = "tcp sent=65536 received=65536 intact=no"; },
       "game tcp: tcp sent=65536 received=65536 intact=no"},
      {"no tcp line", [](DemoGamePlay& p) { p.tcp.clear(); }, "game tcp: "},
      {"a datagram lost", [](DemoGamePlay& p) { p.udp = "udp sent=8 received=7"; },
       "game udp: udp sent=8 received=7"},
      {"fewer sent", [](DemoGamePlay& p) { p.udp = "udp sent=7 received=7"; },
       "game udp: udp sent=7 received=7"},
      {"game failed", [](DemoGamePlay& p) { p.game_exit = 1; }, "game exit 1"},
      {"game never ended", [](DemoGamePlay& p) { p.game_exit = -1; }, "game exit -1"},
      {"destination failed", [](DemoGamePlay& p) { p.echo_exit = 2; }, "echo destination exit 2"},
      {"two connections", [](DemoGamePlay& p) { p.connections = 2; }, "connections 2"},
      {"no connection", [](DemoGamePlay& p) { p.connections = 0; }, "connections 0"},
      {"a datagram missing", [](DemoGamePlay& p) { p.datagrams = 7; }, "datagrams 7"},
      {"a record from the game", [](DemoGamePlay& p) { p.not_carried = {"udp pid=42 bytes=100"}; },
       "not carried: udp pid=42 bytes=100"},
  };
  for (const auto& c : cases) {
    // A fresh play for each case keeps one case's damage out of the next.
    auto play = whole_play();
    c.spoil(play);
    EXPECT_EQ(play.shortfalls(), std::vector<std::string>{c.shortfall}) << c.name;
  }
}

TEST(DemoGamePlay, LineWordsAreTheValuesOfTheirKeysAlone) {
  const std::string line = "tcp peer=127.0.0.1:5 pid=7 received=65536";
  EXPECT_EQ(line_word(line, "pid"), "7");
  EXPECT_EQ(line_word(line, "received"), "65536");
  // The value runs to the next space, so the colon inside an address stays part of it.
  EXPECT_EQ(line_word(line, "peer"), "127.0.0.1:5");
  EXPECT_EQ(line_word(line, "sent"), "");
  // A key has to match from the start of its word; the tail of `received` does not count.
  EXPECT_EQ(line_word(line, "ceived"), "");
  // `bytes_sent=800` comes first and ends in the same letters, yet the search passes over it and
  // finds 8.
  EXPECT_EQ(line_word("udp bytes_sent=800 sent=8", "sent"), "8");
  EXPECT_EQ(line_word("udp bytes_sent=800", "sent"), "");
}

}  // namespace
}  // namespace quorvan::testing
