// The runtime's lanes: work that comes to a lane in quick succession (a request that follows its
// open's answer) finds the lane's thread awake, a thread that needs the lane's core while the
// lane polls gets it, and a lane that has nothing to do costs nothing.
#include "base/runtime.hpp"

#include <gtest/gtest.h>

#include "thread_measures.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <sched.h>
#include <sys/resource.h>
#include <time.h>

namespace quorvan::base {
namespace {

namespace asio = boost::asio;
using test::busy_wait;
using test::voluntary_switches;
using Clock = std::chrono::steady_clock;

double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// What a handler run on `lane` returns.
template <typename F>
auto on_lane(asio::io_context& lane, F f) {
  std::promise<decltype(f())> result;
  asio::post(lane, [&] { result.set_value(f()); });
  return result.get_future().get();
}

TEST(RuntimeLanes, ALaneStaysAwakeThroughShortGaps) {
  auto runtime = Runtime::build(1, 1);
  ASSERT_TRUE(runtime.ok());
  auto& lane = *runtime.value()->lanes().front();
  constexpr int kPosts = 1000;
  // A lane that blocked after each handler would switch away about once per post.
  EXPECT_LT(test::switches_through_short_gaps(lane, kPosts), kPosts / 4);
  runtime.value()->shut_down(std::chrono::milliseconds(100));
}

// The test's thread and the lane on one core: the thread posts to the lane every 20 us, which
// keeps the lane polling, and spins in between. A lane that spun through its polls would take
// about half the core; one that offers it after each look takes what its handlers need.
TEST(RuntimeLanes, APollingLaneLeavesItsCoreToAThreadThatNeedsIt) {
  cpu_set_t allowed;
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(::sched_getcpu(), &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);  // the runtime's threads inherit it
  {
    auto runtime = Runtime::build(1, 1);
    ASSERT_TRUE(runtime.ok());
    auto& lane = *runtime.value()->lanes().front();
    std::atomic<int> ran{0};
    const double lane_before = on_lane(lane, thread_cpu_seconds);
    const double mine_before = thread_cpu_seconds();
    const auto until = Clock::now() + std::chrono::milliseconds(300);
    int posted = 0;
    while (Clock::now() < until) {
      asio::post(lane, [&ran] { ran.fetch_add(1, std::memory_order_relaxed); });
      ++posted;
      busy_wait(std::chrono::microseconds(20));
    }
    const double mine = thread_cpu_seconds() - mine_before;
    const double lanes = on_lane(lane, thread_cpu_seconds) - lane_before;
    EXPECT_EQ(ran.load(), posted);
    EXPECT_LT(lanes, mine / 3) << "lane " << lanes << " s, test thread " << mine << " s";
    runtime.value()->shut_down(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof allowed, &allowed), 0);
}

TEST(RuntimeLanes, AnIdleLaneBlocks) {
  auto runtime = Runtime::build(1, 1);
  ASSERT_TRUE(runtime.ok());
  auto& lane = *runtime.value()->lanes().front();
  std::atomic<int> ran{0};
  for (int i = 0; i < 100; ++i) {
    asio::post(lane, [&ran] { ran.fetch_add(1); });
    busy_wait(std::chrono::microseconds(20));
  }
  while (ran.load() < 100) std::this_thread::yield();
  const double before = on_lane(lane, thread_cpu_seconds);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double idle_cpu = on_lane(lane, thread_cpu_seconds) - before;
  // A lane that kept polling would have used most of the 500 ms.
  EXPECT_LT(idle_cpu, 0.03);
  runtime.value()->shut_down(std::chrono::milliseconds(100));
}

// A tick on the lane whose job goes to the blocking pool and is answered at once, as the UDP
// capture worker's reads are: the answer comes within the window after the lane blocked, but
// nothing follows it until the next tick. A lane that polled after each answer would spin a
// whole window (200 us) per tick: at least 20 ms over the 100 ticks.
TEST(RuntimeLanes, ATickAnsweredAtOnceByThePoolDoesNotKeepTheLanePolling) {
  auto runtime = Runtime::build(1, 1);
  ASSERT_TRUE(runtime.ok());
  auto& rt = *runtime.value();
  auto& lane = *rt.lanes().front();
  constexpr int kTicks = 100;
  asio::steady_timer tick(lane);
  std::promise<void> done;
  int answered = 0;
  std::function<void()> next = [&] {
    tick.expires_after(std::chrono::milliseconds(2));
    tick.async_wait([&](const boost::system::error_code&) {
      rt.spawn_blocking([&] {
        asio::post(lane, [&] {
          if (++answered == kTicks) return done.set_value();
          next();
        });
      });
    });
  };
  const double before = on_lane(lane, thread_cpu_seconds);
  asio::post(lane, next);
  done.get_future().get();
  const double spent = on_lane(lane, thread_cpu_seconds) - before;
  EXPECT_LT(spent, 0.01) << "the lane spent " << spent * 1e3 << " ms over " << kTicks << " ticks";
  runtime.value()->shut_down(std::chrono::milliseconds(100));
}

}  // namespace
}  // namespace quorvan::base
