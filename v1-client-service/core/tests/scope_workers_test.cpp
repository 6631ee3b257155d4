/*
 * Drains a scope's workers on an io_context run by the test's own thread and checks what the drain
 * reports. A test first spawns its workers on the context's executor, then calls drain(), which
 * queues the drain coroutine and runs the context until no work is left. Only then does it read
 * the outcome, the scope's events and the count of workers still running.
 */
#include "v1_client_service/scope_workers.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace quorvan::v1_client_service {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<ScopeWorkerEnd> ends_with(std::string error) { co_return ScopeWorkerEnd{error}; }

// Ends only through its cancellation.
asio::awaitable<ScopeWorkerEnd> never_ends() {
  asio::steady_timer timer(co_await asio::this_coro::executor, 24h);
  // A cancelled wait throws out of this co_await, so the line returning "woke" is not reached when
  // the drain cancels the worker.
  co_await timer.async_wait(asio::use_awaitable);
  co_return ScopeWorkerEnd{"woke"};
}

struct DrainRun {
  asio::io_context io;
  Gen2Scope scope{5};
  std::optional<WorkerDrainOutcome> outcome;

  void drain(WorkerDrainBounds bounds) {
    asio::co_spawn(io, drain_scope_workers(scope, *scope.workers, bounds),
                   [this](std::exception_ptr e, WorkerDrainOutcome o) {
                     // Rethrowing here carries a failed drain out of io.run() into the test body,
                     // instead of leaving only an empty outcome.
                     if (e) std::rethrow_exception(e);
                     outcome = std::move(o);
                   });
    io.run();
  }
};

TEST(ScopeWorkers, WorkersThatEndInTimeAreCollectedWithoutAnAbort) {
  DrainRun run;
  ASSERT_TRUE(run.scope.workers->spawn(run.io.get_executor(), ends_with("")));
  ASSERT_TRUE(run.scope.workers->spawn(run.io.get_executor(), ends_with("udp worker failed")));
  run.drain({});
  ASSERT_TRUE(run.outcome.has_value());
  auto errors = run.outcome->errors;
  // Workers may finish in either order, so the errors are sorted before they are compared.
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(errors, (std::vector<std::string>{"", "udp worker failed"}));
  EXPECT_EQ(run.outcome->aborted, 0u);
  EXPECT_EQ(run.scope.events.count("scope_workers_aborted"), 0u);
  EXPECT_EQ(run.scope.workers->running(), 0u);
}

TEST(ScopeWorkers, AWorkerStillRunningIsReportedCancelledAndNoneStartsAfterwards) {
  DrainRun run;
  ASSERT_TRUE(run.scope.workers->spawn(run.io.get_executor(), never_ends()));
  ASSERT_TRUE(run.scope.workers->spawn(run.io.get_executor(), ends_with("")));
  // The 24 h worker outlasts the 20 ms bound and is cancelled, which makes aborted 1. It ends on
  // that cancellation, well within 5000 ms, so still_running stays 0.
  run.drain({20ms, 5000ms});
  ASSERT_TRUE(run.outcome.has_value());
  EXPECT_EQ(run.outcome->aborted, 1u);
  EXPECT_EQ(run.outcome->still_running, 0u);
  auto errors = run.outcome->errors;
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(errors, (std::vector<std::string>{"", "task cancelled"}));
  const auto events = run.scope.events.snapshot();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].label, "scope_workers_aborted");
  EXPECT_EQ(events[0].code, 1);
  EXPECT_FALSE(run.scope.workers->spawn(run.io.get_executor(), ends_with("")));
  EXPECT_EQ(run.scope.workers->running(), 0u);
}

}  // namespace
}  // namespace quorvan::v1_client_service
