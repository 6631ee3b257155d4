#include "v1_client_service/scope_retirement.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>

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
  EXPECT_TRUE(scope->stopping.load());
  const auto events = scope->events.snapshot();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].label, "scope_stop_requested");
  EXPECT_EQ(events[1].label, "native_fence_revoke");
  EXPECT_EQ(events[1].code, 5);
}

}  // namespace
}  // namespace quorvan::v1_client_service
