// A scope's events posted from many threads at once, as its connections, datagram workers and
// blocking steps post them: every post is kept, counted by label and counted in the route journal,
// the book and the journal move together in one job, and the self-stop report reads every count.
#include "v1_client_service/scope_record.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace quorvan::v1_client_service {
namespace {

constexpr int kPosters = 8;
constexpr int kRounds = 1500;

struct Posted {
  const char* label;
  std::int32_t code;
  std::int32_t counted_code;
};
// Each poster posts all of these every round. A permit event counts as 0 whatever its code.
constexpr Posted kPosted[] = {
    {"exit_capacity_drop", 0, 0},    {"stale_capture_drop", 3, 3},
    {"tcp_accept_refused", 0, 0},    {"route_no_exit_drop", 0, 0},
    {"relay_enqueue_result", 0, 0},  {"relay_enqueue_result", 1, 1},
    {"native_udp_injection_ack", 7, 0}, {"not_counted_drop", 0, 0},
};
constexpr std::size_t kExitCapacity = 12;

TEST(ScopeEvents, ManyThreadsPostingLoseNoCountAndTheSelfStopReportReadsThemAll) {
  Gen2Scope scope(3);
  std::atomic<bool> posting{true};
  std::atomic<int> apart{0};
  std::atomic<int> went_back{0};
  // Reads the journal's drop count and the book's count of the same label in one job of the lane:
  // they never differ, and neither goes back.
  std::thread reader([&] {
    std::uint64_t last = 0;
    for (int reads = 0; posting.load() || reads == 0; ++reads) {
      const auto [dropped, kept] = scope.journal.lane.call([&] {
        return std::pair(scope.journal.drop_counters[kExitCapacity],
                         scope.events.count("exit_capacity_drop"));
      });
      if (dropped != kept) ++apart;
      if (dropped < last) ++went_back;
      last = dropped;
      // The report, read after, has at least what was read before.
      const auto drops = build_self_stop_report(scope.journal, StopOrigin{}, ScopeInstant{}).drops;
      const auto at = drops.find("exit_capacity:");
      if (at == std::string::npos || std::stoull(drops.substr(at + 14)) < dropped) ++went_back;
    }
  });
  std::vector<std::thread> posters;
  for (int i = 0; i < kPosters; ++i) {
    posters.emplace_back([&scope] {
      for (int round = 0; round < kRounds; ++round) {
        for (const Posted& posted : kPosted) {
          post_scope_journal_event(scope, posted.label, posted.code, {}, {}, posted.counted_code);
        }
      }
    });
  }
  for (auto& poster : posters) poster.join();
  const auto after_posts = std::chrono::steady_clock::now();
  posting = false;
  reader.join();
  EXPECT_EQ(apart.load(), 0);
  EXPECT_EQ(went_back.load(), 0);

  constexpr std::uint64_t kEach = std::uint64_t{kPosters} * kRounds;
  EXPECT_EQ(scope.events.subscribe().borrow_and_update(), kEach * std::size(kPosted));
  EXPECT_EQ(scope.events.count("relay_enqueue_result"), 2 * kEach);
  EXPECT_EQ(scope.events.count("not_counted_drop"), kEach);
  const auto report = build_self_stop_report(scope.journal, StopOrigin{}, after_posts);
  std::string drops;
  for (std::size_t slot = 0; slot < kDropSlots; ++slot) {
    const bool posted = slot == 12 || slot == 9 || slot == 13 || slot == 5;
    drops += std::string(slot == 0 ? "" : ",") + std::string(drop_slot_name(slot)) + ":" +
             std::to_string(posted ? kEach : 0);
  }
  EXPECT_EQ(report.drops, drops);
  // The traffic was counted: its age runs from within the posts, not from arming.
  ASSERT_TRUE(report.traffic_age.has_value());
  EXPECT_LE(*report.traffic_age, after_posts - scope.journal.armed_at);
  const auto [traffic, injection] = scope.journal.lane.call([&] {
    return std::pair(scope.journal.last_traffic_ms, scope.journal.last_injection_ack_ms);
  });
  EXPECT_NE(injection, 0u);
  EXPECT_LE(injection, traffic);
}

// A drop counted in the journal alone (an unusable capture) reaches the self-stop report, and the
// scope's events neither keep nor announce it.
TEST(ScopeEvents, AJournalOnlyCountReachesTheReportWithNoEvent) {
  Gen2Scope scope(4);
  auto posted = scope.events.subscribe();
  count_scope_journal_only(scope, "capture_unusable_drop", 1);
  count_scope_journal_only(scope, "capture_unusable_drop", 1);
  const auto drops =
      build_self_stop_report(scope.journal, StopOrigin{}, std::chrono::steady_clock::now()).drops;
  EXPECT_NE(drops.find("capture_unusable:2"), std::string::npos) << drops;
  EXPECT_EQ(scope.events.count("capture_unusable_drop"), 0u);
  EXPECT_TRUE(scope.events.snapshot().empty());
  EXPECT_EQ(posted.borrow_and_update(), 0u);
}

}  // namespace
}  // namespace quorvan::v1_client_service
