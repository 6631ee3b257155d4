// The runtime's lanes: work that comes to a lane in quick succession (a request that follows its
// open's answer) finds the lane's thread awake, a thread that needs the lane's core while the
// lane polls gets it, and a lane that has nothing to do costs nothing.
#include "base/runtime.hpp"

#include <gtest/gtest.h>

#include "thread_measures.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <vector>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>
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
  // A lane that blocked after each handler would switch away about once per post. A lane whose
  // core another test's thread took meanwhile rightly blocked for a spell (its offer of the core
  // came back late), so only a run on a core nobody else wanted is judged, after that spell.
  long fewest = kPosts;
  int judged = 0;
  for (int run = 0; run < 40 && judged < 3 && fewest >= kPosts / 4; ++run) {
    if (run > 0) std::this_thread::sleep_for(PollingRule{}.contested_spell);
    const auto switches = test::switches_through_short_gaps(lane, kPosts);
    if (switches.contested > 0) continue;
    ++judged;
    fewest = std::min(fewest, switches.blocked);
  }
  ASSERT_GT(judged, 0) << "the lane's core was wanted by another thread in every run";
  EXPECT_LT(fewest, kPosts / 4);
  runtime.value()->shut_down(std::chrono::milliseconds(100));
}

// The test's thread and the lane on one core: the thread posts to the lane every 20 us, which
// keeps the lane polling, and spins in between. A lane that spun through its polls would take
// about half the core; one that offers it after each look takes what its handlers need.
TEST(RuntimeLanes, APollingLaneLeavesItsCoreToAThreadThatNeedsIt) {
  const test::OnThisCoreOnly one_core;  // the runtime's threads inherit it
  ASSERT_TRUE(one_core.pinned());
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
}

// A lane and a busy thread on one core, work posted to the lane from another core as soon as
// the last is done, as answers come. A lane that went on offering its core at each look of its
// window would hand the busy thread a whole time slice after every handler while the next piece
// of work waited behind it; once an offer has come back late, the lane blocks after its work
// instead, and the next piece's wake runs it ahead of the busy thread.
TEST(RuntimeLanes, ALaneWhoseCoreABusyThreadWantsBlocksInsteadOfOfferingIt) {
  std::unique_ptr<Runtime> runtime;
  std::atomic<bool> spinning{true};
  std::thread busy;
  std::thread([&] {
    const test::OnThisCoreOnly one_core;  // the lane and the busy thread inherit it
    ASSERT_TRUE(one_core.pinned());
    auto built = Runtime::build(1, 1);
    ASSERT_TRUE(built.ok());
    runtime = std::move(built.value());
    busy = std::thread([&spinning] {
      while (spinning.load(std::memory_order_relaxed)) {
      }
    });
  }).join();
  ASSERT_TRUE(runtime != nullptr);
  auto& lane = *runtime->lanes().front();
  constexpr int kPosts = 40;
  const long offered_before = on_lane(lane, test::involuntary_switches);
  for (int i = 0; i < kPosts; ++i) (void)on_lane(lane, [] { return 0; });
  const long offered = on_lane(lane, test::involuntary_switches) - offered_before;
  spinning = false;
  busy.join();
  runtime->shut_down(std::chrono::milliseconds(100));
  EXPECT_LT(offered, kPosts / 4) << "the core went to the busy thread " << offered << " times";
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

// The blocking pool's idle threads, each of them a time it blocked since it started.
long pool_switches(const std::vector<pid_t>& threads) {
  long total = 0;
  for (const pid_t tid : threads) {
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stol(line.substr(24));
    }
  }
  return total;
}

// One job at a time, as the UDP capture worker's reads come, on a pool with idle threads to
// spare: each job wakes the one thread that takes it, not every idle one. Waking all four
// blocks each of them again: at least four switches a job, against one (and a few spurious).
TEST(RuntimeBlockingPool, AJobWakesOnlyTheThreadThatTakesIt) {
  auto runtime = Runtime::build(1, 1);
  ASSERT_TRUE(runtime.ok());
  auto& rt = *runtime.value();
  constexpr int kThreads = 4;
  std::vector<pid_t> threads(kThreads);
  {
    // Four jobs held together make the pool's four threads.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::vector<std::future<void>> started;
    for (int i = 0; i < kThreads; ++i) {
      auto began = std::make_shared<std::promise<void>>();
      started.push_back(began->get_future());
      ASSERT_TRUE(rt.spawn_blocking([&threads, i, began, released] {
        threads[static_cast<std::size_t>(i)] = static_cast<pid_t>(::syscall(SYS_gettid));
        began->set_value();
        released.wait();
      }));
    }
    for (auto& began : started) began.get();
    release.set_value();
  }
  // All four idle again before counting.
  for (int round = 0; round < kThreads; ++round) {
    std::promise<void> ran;
    ASSERT_TRUE(rt.spawn_blocking([&] { ran.set_value(); }));
    ran.get_future().get();
  }
  constexpr int kJobs = 200;
  const long before = pool_switches(threads);
  for (int i = 0; i < kJobs; ++i) {
    std::promise<void> ran;
    ASSERT_TRUE(rt.spawn_blocking([&] { ran.set_value(); }));
    ran.get_future().get();
  }
  const long switches = pool_switches(threads) - before;
  EXPECT_LT(switches, 2 * kJobs) << switches << " switches of the pool over " << kJobs << " jobs";
  rt.shut_down(std::chrono::milliseconds(100));
}

}  // namespace
}  // namespace quorvan::base
