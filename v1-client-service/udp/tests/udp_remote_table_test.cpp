/*
 * Checks how path figures are packed into one quality word and how UdpRemoteTable tracks, pings
 * and summarizes the remotes of a game. Time is always passed in, so ages such as 9.9 s and 10.0 s
 * are exact and no test sleeps. Pings go through two injected callbacks that only queue a job; a
 * test runs the jobs itself, and a result reaches the table at the next poll_pings.
 */
#include "v1_client_service/udp_remote_table.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quorvan::v1_client_service {
namespace {

namespace at = api_types;
using namespace std::chrono_literals;

at::SocketAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                     std::uint16_t port = 27015) {
  return at::SocketAddress::ipv4({a, b, c, d}, port);
}

UdpRemoteHops hops(std::vector<std::string> list) {
  return std::make_shared<const std::vector<std::string>>(std::move(list));
}

// Pings run when the test says so; each records the address it was asked for.
struct Pings {
  std::vector<std::function<void()>> jobs;
  std::vector<std::array<std::uint8_t, 4>> asked;
  std::optional<std::uint32_t> answer = 17;

  // Both callbacks capture this object, so it must stay in place and outlive the table; each test
  // declares it first.
  UdpRemoteTable table() {
    return UdpRemoteTable(
        [this](std::function<void()> job) {
          jobs.push_back(std::move(job));
          return true;
        },
        [this](std::array<std::uint8_t, 4> address, std::chrono::milliseconds limit) {
          EXPECT_EQ(limit, 600ms);
          asked.push_back(address);
          return answer;
        });
  }
  void run_all() {
    // Relies on jobs not scheduling further jobs, since growing the vector here could invalidate
    // the loop.
    for (auto& job : jobs) job();
    jobs.clear();
  }
};

// Loss in tenths of a percent starts at bit 48, round trip at bit 32, jitter at bit 16, and bit 0
// says that jitter is present. Halves round up: loss 1.25 gives 12.5 and so 13, 20.5 ms gives 21,
// and jitter 3.4 gives 3. A path that is not primary or whose round trip or loss is missing or out
// of range gives the plain word 2, while bad jitter is merely left out.
TEST(UdpPathQuality, TheWordPacksRoundedFiguresOfAUsablePrimary) {
  struct Case {
    const char* name;
    const char* role;
    std::optional<double> rtt;
    std::optional<double> jitter;
    double loss;
    std::uint64_t word;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {"all figures", "primary", 20.5, 3.4, 1.25, (13ull << 48) | (21ull << 32) | (3ull << 16) | 1},
      {"no jitter", "primary", 40.0, std::nullopt, 0.0, 40ull << 32},
      {"jitter not finite counts as absent", "primary", 40.0, nan, 0.0, 40ull << 32},
      {"standby role", "standby", 20.0, 1.0, 0.0, 2},
      {"no round trip", "primary", std::nullopt, 1.0, 0.0, 2},
      {"round trip beyond 65535", "primary", 70000.0, 1.0, 0.0, 2},
      {"loss above 100 percent", "primary", 20.0, 1.0, 100.5, 2},
      {"loss not finite", "primary", 20.0, 1.0, nan, 2},
      {"full loss", "primary", 20.0, std::nullopt, 100.0, (1000ull << 48) | (20ull << 32)},
  };
  for (const auto& c : cases) {
    at::V1PathStatus path;
    path.role = c.role;
    path.rtt_ms = c.rtt;
    path.jitter_ms = c.jitter;
    path.loss_percent = c.loss;
    EXPECT_EQ(udp_path_quality_word(primary_path_quality(path)), c.word) << c.name;
  }
}

// Ids come from a creation count n starting at 0: 2n + 1 for IPv4 and 2n + 2 for IPv6. Parity
// therefore tells the family, and the count goes on after an eviction.
TEST(UdpRemoteTable, AFifthRemoteEvictsTheLeastRecentlySeenAndIdsAreNotReused) {
  Pings pings;
  auto table = pings.table();
  const UdpInstant t0{};
  table.note(v4(8, 8, 8, 1), hops({"r1"}), t0 + 3s, 2);
  table.note(v4(8, 8, 8, 2), hops({"r1"}), t0 + 1s, 2);  // least recently seen
  table.note(at::SocketAddress::ipv6({0x20, 0x01, 0x0d, 0xb8}, 9000), hops({"r1"}), t0 + 4s, 2);
  table.note(v4(8, 8, 8, 4), hops({"r1"}), t0 + 5s, 2);
  table.note(v4(8, 8, 8, 1), hops({"r2"}), t0 + 6s, 7);  // known: updated in place
  ASSERT_EQ(table.entries().size(), 4u);
  EXPECT_EQ(table.entries()[0].id, 1u);
  EXPECT_EQ(*table.entries()[0].hops, std::vector<std::string>{"r2"});
  EXPECT_EQ(table.entries()[0].path_quality, 7u);
  EXPECT_EQ(table.entries()[2].id, 6u);  // the third remote created, IPv6: 2n + 2

  // The table is full with four, so the remote last seen at t0 + 1s has to go.
  table.note(v4(8, 8, 8, 5), hops({"r1"}), t0 + 7s, 2);
  ASSERT_EQ(table.entries().size(), 4u);
  // The last entry moved into the evicted one's place, the new one appended.
  EXPECT_EQ(table.entries()[1].remote, v4(8, 8, 8, 4));
  EXPECT_EQ(table.entries()[3].remote, v4(8, 8, 8, 5));
  EXPECT_EQ(table.entries()[3].id, 9u);  // n = 4
  // This evicts the IPv6 remote, now the oldest at t0 + 4s. As the sixth creation, n = 5, the
  // returning address gets 2 * 5 + 1 = 11 and not its former 3.
  table.note(v4(8, 8, 8, 2), hops({"r1"}), t0 + 8s, 2);
  EXPECT_EQ(table.entries().back().id, 11u);  // a returning remote is a new entry
}

TEST(UdpRemoteTable, OnlyActivePublicIpv4RemotesArePingedAndNeverPingedOnesFirst) {
  Pings pings;
  auto table = pings.table();
  const UdpInstant t0 = UdpInstant{} + 1000s;
  // Three remotes, each ruled out for a different reason: a private address, IPv6, and an age of
  // exactly 10 s, which is already too old.
  table.note(v4(192, 168, 1, 9), hops({}), t0, 2);
  table.note(at::SocketAddress::ipv6({0x20, 0x01, 0x0d, 0xb8}, 9000), hops({}), t0, 2);
  table.note(v4(8, 8, 8, 8), hops({}), t0 - 10s, 2);  // 10.0 s ago: not active
  table.poll_pings(t0);
  EXPECT_TRUE(pings.jobs.empty());

  table.note(v4(9, 9, 9, 9), hops({}), t0 - 9900ms, 2);  // 9.9 s ago: active
  table.poll_pings(t0);
  ASSERT_EQ(pings.jobs.size(), 1u);
  pings.run_all();
  EXPECT_EQ(pings.asked.back(), (std::array<std::uint8_t, 4>{9, 9, 9, 9}));
  table.poll_pings(t0 + 1s);  // collects; the next ping waits 10 s
  EXPECT_EQ(table.entries().back().ping_ms, std::optional<std::uint16_t>(17));
  EXPECT_TRUE(pings.jobs.empty());

  // Two eligible remotes, one pinged 300 s ago and one never pinged.
  table.note(v4(9, 9, 9, 9), hops({}), t0 + 300s, 2);
  table.note(v4(1, 1, 1, 1), hops({}), t0 + 300s, 2);
  table.poll_pings(t0 + 300s);
  pings.run_all();
  EXPECT_EQ(pings.asked.back(), (std::array<std::uint8_t, 4>{1, 1, 1, 1}));
  // Only this remote is refreshed. At t0 + 311s the other was last seen 11 s ago and is no longer
  // active, and the 10 s since the last ping have passed.
  table.note(v4(9, 9, 9, 9), hops({}), t0 + 310s, 2);
  table.poll_pings(t0 + 311s);
  pings.run_all();
  EXPECT_EQ(pings.asked.back(), (std::array<std::uint8_t, 4>{9, 9, 9, 9}));
  EXPECT_EQ(pings.asked.size(), 3u);
}

TEST(UdpRemoteTable, OnePingAtATimeAndALateResultForAnEvictedRemoteIsDiscarded) {
  Pings pings;
  auto table = pings.table();
  const UdpInstant t0 = UdpInstant{} + 1000s;
  table.note(v4(9, 9, 9, 9), hops({}), t0, 2);
  table.poll_pings(t0);
  ASSERT_EQ(pings.jobs.size(), 1u);
  // The first job has been queued but not run, so its ping counts as outstanding even 20 s later.
  table.note(v4(1, 1, 1, 1), hops({}), t0 + 20s, 2);
  table.poll_pings(t0 + 20s);  // still running: nothing new starts
  EXPECT_EQ(pings.jobs.size(), 1u);
  for (std::uint8_t i = 2; i < 6; ++i) table.note(v4(1, 1, 1, i), hops({}), t0 + 21s, 2);
  pings.run_all();
  table.poll_pings(t0 + 21s);
  for (const auto& entry : table.entries()) EXPECT_FALSE(entry.ping_ms) << entry.id;
}

TEST(UdpRemoteTable, TheSummaryKeepsTenSecondsMostRecentFirstWithoutAddresses) {
  Pings pings;
  auto table = pings.table();
  const UdpInstant t0 = UdpInstant{} + 1000s;
  table.note(v4(1, 1, 1, 1), hops({"a"}), t0, 5);
  table.note(v4(2, 2, 2, 2), hops({"b"}), t0 + 2s, 6);
  table.note(v4(3, 3, 3, 3), hops({"c"}), t0 + 2s, 7);
  auto summary = table.summarize(t0 + 10s);
  ASSERT_EQ(summary.size(), 3u);
  // Seen at t0 + 2s and created second, hence id 3. It ties with the third remote and precedes it
  // by list order.
  EXPECT_EQ(summary[0], (UdpRemoteSummary{{"b"}, 6, std::nullopt, 3}));
  EXPECT_EQ(summary[1].id, 5u);  // ties keep their list order
  EXPECT_EQ(summary[2].id, 1u);  // exactly 10.0 s ago is still kept
  summary = table.summarize(t0 + 10001ms);
  ASSERT_EQ(summary.size(), 2u);
  // Summarizing also removes the expired remote from the table itself, not just from the result.
  EXPECT_EQ(table.entries().size(), 2u);
}

}  // namespace
}  // namespace quorvan::v1_client_service
