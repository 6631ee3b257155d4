// A scope lane runs the jobs handed to it one at a time, from however many threads they come,
// answers each synchronous caller its own job's value, and runs a caller already inside its run
// at once instead of leaving it to wait for itself.
#include "v1_client_service/scope_lane.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace quorvan::v1_client_service {
namespace {

TEST(ScopeLane, CallsAndPostsFromManyThreadsRunAloneAndEachCallerHearsItsOwnAnswer) {
  ScopeLane lane;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> misanswered{0};
  long total = 0;  // touched only by the lane's jobs
  constexpr int kThreads = 8, kEach = 500;
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto step = [&] {
          if (inside.fetch_add(1) != 0) overlapped = true;
          ++total;
          inside.fetch_sub(1);
        };
        if (i % 2 == 0) {
          lane.post(step);
          continue;
        }
        const int mine = t * kEach + i;
        if (lane.call([&, mine] {
              step();
              return mine;
            }) != mine) {
          ++misanswered;
        }
      }
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_FALSE(overlapped.load());
  EXPECT_EQ(misanswered.load(), 0);
  // A call comes after every post its thread made, so it sees them all.
  EXPECT_EQ(lane.call([&] { return total; }), kThreads * kEach);
  EXPECT_FALSE(lane.busy());
}

// A caller queued behind a job that outlasts its looks sleeps; it is let go only once the run has
// reached its own job, and hears that job's value.
TEST(ScopeLane, ACallQueuedBehindALongJobWaitsForItsTurnAndHearsItsOwnAnswer) {
  ScopeLane lane;
  std::promise<void> started;
  std::promise<void> release;
  std::atomic<bool> answered{false};
  int answer = 0;
  std::thread holder([&] {
    lane.call([&] {
      started.set_value();
      release.get_future().wait();
    });
  });
  started.get_future().wait();
  std::thread queued([&] {
    answer = lane.call([] { return 7; });
    answered = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(answered.load());
  release.set_value();
  holder.join();
  queued.join();
  EXPECT_EQ(answer, 7);
  EXPECT_FALSE(lane.busy());
}

TEST(ScopeLane, ACallFromInsideTheLanesRunRunsAtOnce) {
  ScopeLane lane;
  ScopeLane other;
  const int answer = lane.call([&] {
    EXPECT_TRUE(lane.runs_here());
    // Through another lane and back: the thread runs both, and neither waits for itself.
    return other.call([&] { return lane.call([] { return 7; }); });
  });
  EXPECT_EQ(answer, 7);
  EXPECT_FALSE(lane.runs_here());
  EXPECT_FALSE(lane.busy());
  EXPECT_FALSE(other.busy());
}

}  // namespace
}  // namespace quorvan::v1_client_service
