#include "v1_client_service/scope_retirement.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace quorvan::v1_client_service {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(RetirementSchedule, DelaysDoubleToFiveSecondsAndReportsSlowDownAfterThirty) {
  RetirementSchedule schedule;
  std::vector<std::chrono::milliseconds> delays;
  for (int i = 0; i < 8; ++i) delays.push_back(schedule.after_failure());
  const std::vector<std::chrono::milliseconds> expected = {100ms,  200ms,  400ms,  800ms,
                                                           1600ms, 3200ms, 5000ms, 5000ms};
  EXPECT_EQ(delays, expected);
  for (int report = 1; report <= 29; ++report) {
    EXPECT_EQ(schedule.after_report(), 60s) << report;
  }
  EXPECT_EQ(schedule.after_report(), 3600s);  // the 31st comes an hour after the 30th
  EXPECT_EQ(schedule.after_report(), 3600s);
}

TEST(ScopeRetirementLoop, RetriesUntilRetiredAndReportsTheFenceRevoke) {
  asio::io_context io;
  asio::thread_pool pool(1);
  auto scope = std::make_shared<Gen2Scope>(7);
  scope->configuration_deadline = std::chrono::steady_clock::now() + 1h;
  auto signals = std::make_shared<RetirementSignals>();
  std::atomic<int> attempts{0};
  std::atomic<int> reports{0};
  std::atomic<int> releases{0};
  RetirementSteps steps;
  steps.revoke_fence = [] { return base::Result<void, RetirementFailure>(base::fail(RetirementFailure{5, "denied"})); };
  steps.retire = [&]() -> base::Result<void, RetirementFailure> {
    if (++attempts < 3) return base::fail(RetirementFailure{170, "busy"});
    return {};
  };
  steps.report = [&](const ScopeRetirementRecord&) { ++reports; };
  steps.release_game_file = [&] { ++releases; };
  // A failed attempt takes the driver's sample when the journal's 10 s gate allows: once here.
  std::atomic<int> samples{0};
  steps.sample_failure = [&](Gen2Scope&) -> std::optional<DriverFenceRecord> {
    ++samples;
    return DriverFenceRecord{6};
  };
  bool done = false;
  asio::co_spawn(io,
                 retire_stopped_scope(scope, steps, signals,
                                      [&](std::function<void()> job) {
                                        asio::post(pool, std::move(job));
                                        return true;
                                      }),
                 [&](std::exception_ptr e) {
                   if (e) std::rethrow_exception(e);
                   done = true;
                 });
  io.run();
  pool.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(attempts.load(), 3);
  EXPECT_EQ(reports.load(), 0);  // retired within 10 s: no progress report
  EXPECT_EQ(releases.load(), 1);
  EXPECT_EQ(samples.load(), 1);
  EXPECT_TRUE(signals->retired.borrow());
  EXPECT_TRUE(signals->released.borrow());
  EXPECT_TRUE(scope_stopping(*scope));
  const auto events = scope->events.snapshot();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].label, "scope_stop_requested");
  EXPECT_EQ(events[1].label, "native_fence_revoke");
  EXPECT_EQ(events[1].code, 5);
}

// The driver gone under the scope (its device removed): the first attempt that says so ends the
// loop, the scope read retired and released, since nothing of it is left at the driver.
TEST(ScopeRetirementLoop, ADeviceRemovedEndsTheLoopAtItsFirstAttempt) {
  asio::io_context io;
  asio::thread_pool pool(1);
  auto scope = std::make_shared<Gen2Scope>(8);
  scope->configuration_deadline = std::chrono::steady_clock::now() + 1h;
  auto signals = std::make_shared<RetirementSignals>();
  std::atomic<int> attempts{0};
  RetirementSteps steps;
  steps.revoke_fence = [] {
    return base::Result<void, RetirementFailure>(base::fail(RetirementFailure{1617, "removed"}));
  };
  steps.retire = [&]() -> base::Result<void, RetirementFailure> {
    ++attempts;
    return base::fail(RetirementFailure{1617, "removed"});
  };
  steps.report = [](const ScopeRetirementRecord&) {};
  bool done = false;
  asio::co_spawn(io,
                 retire_stopped_scope(scope, steps, signals,
                                      [&](std::function<void()> job) {
                                        asio::post(pool, std::move(job));
                                        return true;
                                      }),
                 [&](std::exception_ptr e) {
                   if (e) std::rethrow_exception(e);
                   done = true;
                 });
  // Bounded: a loop that keeps trying would otherwise run on for as long as the test runs.
  io.run_for(10s);
  pool.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(attempts.load(), 1);
  EXPECT_TRUE(signals->retired.borrow());
  EXPECT_TRUE(signals->released.borrow());
}

// The loop's clock in a test: it stands still but for the loop's own pauses, which move it on to
// their end at once.
struct SteppedClock {
  explicit SteppedClock(ScopeInstant start) : at(start) {}
  ScopeInstant now() {
    std::lock_guard lock(mutex);
    return at;
  }
  std::mutex mutex;
  ScopeInstant at;
};
asio::awaitable<void> step_to(std::shared_ptr<SteppedClock> clock, ScopeInstant until) {
  std::lock_guard lock(clock->mutex);
  clock->at = std::max(clock->at, until);
  co_return;
}

// A retirement the driver keeps busy for 40 s: a progress report 10 s in; at 30 s the scope lets
// go of its game and reads released though not retired; the attempts go on until the driver
// takes it, which lets go of the game again, signals retired and reports the retirement done.
TEST(ScopeRetirementLoop, AnAbandonedRetirementReleasesItsGameAtThirtySecondsAndGoesOn) {
  asio::io_context io;
  asio::thread_pool pool(1);
  auto scope = std::make_shared<Gen2Scope>(8);
  scope->configuration_deadline = std::chrono::steady_clock::now() + 1h;
  auto signals = std::make_shared<RetirementSignals>();
  const ScopeInstant start = std::chrono::steady_clock::now();
  auto clock = std::make_shared<SteppedClock>(start);
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::duration> releases;
  std::vector<ScopeRetirementRecord> reports;
  std::vector<std::string> seen;  // the signals as each attempt found them
  RetirementSteps steps;
  steps.revoke_fence = [] { return base::Result<void, RetirementFailure>{}; };
  steps.retire = [&]() -> base::Result<void, RetirementFailure> {
    const auto at = clock->now() - start;
    std::lock_guard lock(mutex);
    seen.push_back(std::string(signals->released.borrow() ? "released" : "held") +
                   (signals->retired.borrow() ? " retired" : ""));
    if (at < 40s) return base::fail(RetirementFailure{170, "busy"});
    return {};
  };
  steps.report = [&](const ScopeRetirementRecord& record) {
    std::lock_guard lock(mutex);
    reports.push_back(record);
  };
  steps.release_game_file = [&] {
    std::lock_guard lock(mutex);
    releases.push_back(clock->now() - start);
  };
  steps.clock = [clock] { return clock->now(); };
  steps.pause_until = [clock](ScopeInstant until) { return step_to(clock, until); };
  bool done = false;
  asio::co_spawn(io,
                 retire_stopped_scope(scope, steps, signals,
                                      [&](std::function<void()> job) {
                                        asio::post(pool, std::move(job));
                                        return true;
                                      }),
                 [&](std::exception_ptr e) {
                   if (e) std::rethrow_exception(e);
                   done = true;
                 });
  io.run();
  pool.join();
  ASSERT_TRUE(done);
  // Given up at 30 s exactly, let go of again once retired (the first attempt at 40 s or later:
  // the delays are 5 s by then, so before 45 s).
  ASSERT_EQ(releases.size(), 2u);
  EXPECT_EQ(releases[0], 30s);
  EXPECT_GE(releases[1], 40s);
  EXPECT_LT(releases[1], 45s);
  // Every attempt after the 30 s found the scope released and not yet retired.
  const auto released_from = std::find(seen.begin(), seen.end(), "released");
  ASSERT_NE(released_from, seen.begin());
  ASSERT_NE(released_from, seen.end());
  EXPECT_TRUE(std::all_of(seen.begin(), released_from, [](const auto& s) { return s == "held"; }));
  EXPECT_TRUE(
      std::all_of(released_from, seen.end(), [](const auto& s) { return s == "released"; }));
  EXPECT_TRUE(signals->released.borrow());
  EXPECT_TRUE(signals->retired.borrow());
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].age_s, 10u);
  EXPECT_FALSE(reports[0].completed);
  EXPECT_FALSE(reports[0].abandoned);
  EXPECT_TRUE(reports[1].completed);
  EXPECT_TRUE(reports[1].abandoned);
  EXPECT_EQ(reports[1].attempts, seen.size());
  const auto events = scope->events.snapshot();
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const auto& e) { return e.label == "scope_retirement_abandoned"; }),
            1);
}

}  // namespace
}  // namespace quorvan::v1_client_service
