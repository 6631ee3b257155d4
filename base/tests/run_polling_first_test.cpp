// A context run by run_polling_first: it runs what other threads post and its timers, ends as
// `run` does, stays awake through short gaps between handlers and blocks once its work is seldom.
#include "base/runtime.hpp"

#include <gtest/gtest.h>

#include "testing/processes/process_threads.hpp"
#include "thread_measures.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <utility>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>

namespace quorvan::base {
namespace {

namespace asio = boost::asio;
using test::busy_wait;
using test::voluntary_switches;
using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

double cpu_seconds_of(std::thread& thread) {
  clockid_t clock{};
  timespec t{};
  if (::pthread_getcpuclockid(thread.native_handle(), &clock) != 0 ||
      ::clock_gettime(clock, &t) != 0) {
    return -1;
  }
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

TEST(RunPollingFirst, RunsPostedWorkAndTimersAndEndsOnStop) {
  asio::io_context io(1);
  auto guard = asio::make_work_guard(io);
  std::thread runner([&io] { run_polling_first(io); });
  std::promise<std::thread::id> posted;
  asio::post(io, [&posted] { posted.set_value(std::this_thread::get_id()); });
  EXPECT_EQ(posted.get_future().get(), runner.get_id());
  std::promise<void> fired;
  asio::steady_timer timer(io, milliseconds(5));
  timer.async_wait([&fired](boost::system::error_code ec) {
    if (!ec) fired.set_value();
  });
  EXPECT_EQ(fired.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  io.stop();
  runner.join();  // returns once stopped, like run
  EXPECT_TRUE(io.stopped());
}

TEST(RunPollingFirst, ReturnsOnceOutOfWorkLikeRun) {
  asio::io_context io(1);
  int ran = 0;
  asio::post(io, [&] {
    ++ran;
    asio::post(io, [&] { ++ran; });
  });
  run_polling_first(io);
  EXPECT_EQ(ran, 2);
  EXPECT_TRUE(io.stopped());
}

// Work that comes every 20 us finds the thread awake: a thread that blocked after each handler
// would switch away about once per handler. Without the late-offer rule: other tests running
// beside this one would rightly make the thread block (ALateOfferOfTheCoreMakesItBlock).
TEST(RunPollingFirst, StaysAwakeThroughShortGaps) {
  asio::io_context io(1);
  auto guard = asio::make_work_guard(io);
  std::thread runner([&io] {
    run_polling_first(io, {.window = microseconds(500), .late_offer = microseconds(0)});
  });
  constexpr int kPosts = 1000;
  const long blocked = test::switches_through_short_gaps(io, kPosts).blocked;
  io.stop();
  runner.join();
  EXPECT_LT(blocked, kPosts / 4);
}

// After a burst that turned polling on, a quiet context costs its thread nothing: it polls for
// the window once and then blocks.
TEST(RunPollingFirst, AnIdleContextBlocks) {
  asio::io_context io(1);
  auto guard = asio::make_work_guard(io);
  std::thread runner([&io] { run_polling_first(io, {.window = microseconds(200)}); });
  std::atomic<int> ran{0};
  for (int i = 0; i < 100; ++i) {
    asio::post(io, [&ran] { ran.fetch_add(1); });
    busy_wait(microseconds(20));
  }
  while (ran.load() < 100) std::this_thread::yield();
  const double before = cpu_seconds_of(runner);
  std::this_thread::sleep_for(milliseconds(500));
  const double idle_cpu = cpu_seconds_of(runner) - before;
  io.stop();
  runner.join();
  ASSERT_GE(before, 0);
  EXPECT_LT(idle_cpu, 0.03);  // a thread that kept polling would have used most of the 500 ms
}

// A request after a long quiet spell wakes the thread; it then polls for the window, so the
// reply that comes right after finds it awake. A thread that kept blocking until a short spell
// had passed would block between the two every time. Without the late-offer rule, as above.
TEST(RunPollingFirst, AWakeAfterALongQuietSpellPollsForTheWindow) {
  asio::io_context io(1);
  auto guard = asio::make_work_guard(io);
  std::thread runner([&io] {
    run_polling_first(io, {.window = microseconds(200), .late_offer = microseconds(0)});
  });
  // Only exchanges whose reply was posted well inside the window count: on a busy machine this
  // thread may wake from the request later than that, and then the runner rightly blocked.
  constexpr int kExchanges = 20;
  int counted = 0;
  long blocked_between = 0;
  for (int attempt = 0; attempt < 200 && counted < kExchanges; ++attempt) {
    std::this_thread::sleep_for(milliseconds(30));  // longer than a hundred windows
    std::promise<std::pair<long, Clock::time_point>> request;
    asio::post(io, [&request] { request.set_value({voluntary_switches(), Clock::now()}); });
    const auto [at_request, handled] = request.get_future().get();
    busy_wait(microseconds(50));
    const bool in_window = Clock::now() - handled < microseconds(150);
    std::promise<long> reply;
    asio::post(io, [&reply] { reply.set_value(voluntary_switches()); });
    const long at_reply = reply.get_future().get();
    if (!in_window) continue;
    ++counted;
    blocked_between += at_reply - at_request;
  }
  io.stop();
  runner.join();
  ASSERT_EQ(counted, kExchanges) << "too few replies posted inside the window to judge";
  EXPECT_LT(blocked_between, kExchanges / 4);
}

// Work that comes seldom, at a pace polling would not catch or after long quiet spells, costs
// its thread little: it blocks at once, or polls for the window once per wake.
TEST(RunPollingFirst, SeldomWorkCostsLittle) {
  for (const auto pace : {milliseconds(1), milliseconds(25)}) {
    asio::io_context io(1);
    auto guard = asio::make_work_guard(io);
    std::thread runner([&io] { run_polling_first(io, {.window = microseconds(200)}); });
    asio::steady_timer timer(io);
    std::atomic<bool> ticking{true};
    std::function<void()> tick = [&] {
      timer.expires_after(pace);
      timer.async_wait([&](boost::system::error_code ec) {
        if (!ec && ticking) tick();
      });
    };
    asio::post(io, tick);
    std::this_thread::sleep_for(milliseconds(50));
    const double before = cpu_seconds_of(runner);
    std::this_thread::sleep_for(milliseconds(500));
    const double cpu = cpu_seconds_of(runner) - before;
    ticking = false;
    io.stop();
    runner.join();
    ASSERT_GE(before, 0);
    // Polling for the window after every 1 ms tick would use a fifth of the 500 ms.
    EXPECT_LT(cpu, 0.03) << "a tick every " << pace.count() << " ms";
  }
}

// A busy thread on the runner's core: under a late-offer rule the runner's first offer of the
// core comes back a time slice late, and it blocks instead of looking on through its window
// (which would hand the busy thread a slice at every look while work waits behind it). Each
// exchange asks the runner, 20 ms into a 100 ms window, whether it blocked since its last
// handler: a runner that went on looking would not have.
TEST(RunPollingFirst, ALateOfferOfTheCoreMakesItBlock) {
  const test::OnThisCoreOnly one_core;
  ASSERT_TRUE(one_core.pinned());
  constexpr int kExchanges = 5;
  int blocked = 0;
  {
    asio::io_context io(1);
    auto guard = asio::make_work_guard(io);
    const PollingRule rule{.window = milliseconds(100),
                           .turn = PollingTurn::yield_core,
                           .wakes = PollingWakes::every,
                           .late_offer = microseconds(50),
                           .contested_spell = milliseconds(1)};
    std::thread runner([&io, &rule] { run_polling_first(io, rule); });
    std::atomic<bool> spinning{true};
    std::thread busy([&spinning] {
      while (spinning.load(std::memory_order_relaxed)) {
      }
    });
    const auto switches_on_runner = [&io] {
      std::promise<long> seen;
      asio::post(io, [&seen] { seen.set_value(voluntary_switches()); });
      return seen.get_future().get();
    };
    for (int i = 0; i < kExchanges; ++i) {
      std::this_thread::sleep_for(milliseconds(5));  // past the last exchange's spell
      const long at_work = switches_on_runner();
      std::this_thread::sleep_for(milliseconds(20));
      if (switches_on_runner() > at_work) ++blocked;
    }
    spinning = false;
    busy.join();
    io.stop();
    runner.join();
  }
  EXPECT_EQ(blocked, kExchanges);
}

// The rule's decisions alone: work that began an unhurried wait makes the thread block after it
// rather than poll, whether that work ran in a poll or straight out of the wake, and once
// blocked and woken again it polls as before.
TEST(PollingWaits, AnUnhurriedWaitIsNotPolledFor) {
  PollingWaits waits({.window = std::chrono::seconds(10), .wakes = PollingWakes::every});
  waits.woke();
  waits.found_work();
  EXPECT_TRUE(waits.polling());
  waits.unhurried();
  EXPECT_FALSE(waits.polling());
  EXPECT_FALSE(waits.look_again());
  waits.blocking();
  waits.unhurried();  // the handler the wake ran first
  waits.woke();
  waits.found_work();
  EXPECT_FALSE(waits.polling());
  waits.blocking();
  waits.woke();
  waits.found_work();
  EXPECT_TRUE(waits.polling());
  EXPECT_TRUE(waits.look_again());
}

// A handler that says its wait is unhurried makes the runner block after it, where the runner
// would otherwise poll through its whole (here 10 s) window: each exchange looks at the runner
// through the 20 ms after that handler for a time it is asleep. (Counting its switches instead
// would also count the times it lost the context's lock to this thread's next post, which a
// polling thread does often on a busy machine.)
TEST(RunPollingFirst, AnUnhurriedWaitBlocksInsteadOfPolling) {
  struct Case {
    bool unhurried;
    bool blocks;
  };
  for (const auto& c : {Case{true, true}, Case{false, false}}) {
    asio::io_context io(1);
    auto guard = asio::make_work_guard(io);
    // Without the late-offer rule, which would rightly make it block on a core another test's
    // thread wants.
    std::promise<pid_t> started;
    std::thread runner([&io, &started] {
      started.set_value(::gettid());
      run_polling_first(io, {.window = std::chrono::seconds(10),
                             .wakes = PollingWakes::every,
                             .late_offer = microseconds(0)});
    });
    const pid_t tid = started.get_future().get();
    const auto on_runner = [&io](bool unhurried) {
      std::promise<void> ran;
      asio::post(io, [&ran, unhurried] {
        if (unhurried) expect_unhurried_wait();
        ran.set_value();
      });
      ran.get_future().get();
    };
    // Until its first wake the runner blocks after its work, as told: so the first handler goes
    // to it once it sleeps, lest one poll run that handler and the first exchange's too.
    for (int i = 0; i < 5000 && !testing::thread_asleep(tid); ++i)
      std::this_thread::sleep_for(milliseconds(1));
    on_runner(false);
    constexpr int kExchanges = 5;
    int blocked = 0;
    for (int i = 0; i < kExchanges; ++i) {
      on_runner(c.unhurried);
      bool slept = false;
      for (const auto until = Clock::now() + milliseconds(20); Clock::now() < until;) {
        slept = slept || testing::thread_asleep(tid);
        std::this_thread::sleep_for(milliseconds(1));
      }
      if (slept) ++blocked;
    }
    io.stop();
    runner.join();
    if (c.blocks) {
      EXPECT_EQ(blocked, kExchanges) << "told its wait is unhurried";
    } else {
      EXPECT_EQ(blocked, 0) << "told nothing";
    }
  }
}

}  // namespace
}  // namespace quorvan::base
