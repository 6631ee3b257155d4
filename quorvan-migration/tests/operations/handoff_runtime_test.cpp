// The runner on both runtimes: where a flow runs, that its result (a failure included) comes back
// unchanged, that one runtime serves several flows in turn, that a thread of the runtime is
// never blocked by a runner, and that dropping a runtime drops what is still queued on it.

#include "quorvan_migration/operations/handoff_runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <thread>

namespace quorvan::migration {
namespace {

namespace asio = boost::asio;
using Outcome = base::Result<std::thread::id, MigrationError>;

// Waits on a timer of the flow's own runtime, then names the thread it resumed on.
asio::awaitable<Outcome> timed_flow() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
  co_await timer.async_wait(asio::use_awaitable);
  co_return std::this_thread::get_id();
}

using base::RuntimeKind;

std::unique_ptr<base::Runtime> built(RuntimeKind kind) {
  if (kind == RuntimeKind::current_thread) return base::Runtime::current_thread();
  auto runtime = base::Runtime::build();
  EXPECT_TRUE(runtime.ok());
  return runtime.ok() ? std::move(runtime).value() : nullptr;
}

TEST(HandoffRunner, AMultiThreadRuntimeRunsTheFlowOnItsWorkers) {
  auto runtime = built(RuntimeKind::multi_thread);
  ASSERT_NE(runtime, nullptr);
  EXPECT_EQ(runtime->workers(), std::max(1u, std::thread::hardware_concurrency()));
  auto ran_on = run_handoff_flow(*runtime, timed_flow());
  ASSERT_TRUE(ran_on.ok());
  EXPECT_NE(ran_on.value(), std::this_thread::get_id());
}

TEST(HandoffRunner, ACurrentThreadRuntimeRunsTheFlowAndItsTasksOnTheCaller) {
  auto runtime = built(RuntimeKind::current_thread);
  ASSERT_NE(runtime, nullptr);
  EXPECT_EQ(runtime->workers(), 0u);
  std::atomic<bool> task_ran = false;
  std::thread::id task_thread;
  auto flow = [&]() -> asio::awaitable<Outcome> {
    auto executor = co_await asio::this_coro::executor;
    asio::post(executor, [&] {
      task_thread = std::this_thread::get_id();
      task_ran = true;
    });
    auto timed = timed_flow();
    auto ran_on = co_await std::move(timed);
    co_return ran_on;
  };
  auto ran_on = run_handoff_flow(*runtime, flow());
  ASSERT_TRUE(ran_on.ok());
  EXPECT_EQ(ran_on.value(), std::this_thread::get_id());
  EXPECT_TRUE(task_ran);
  EXPECT_EQ(task_thread, std::this_thread::get_id());
}

TEST(HandoffRunner, OneRuntimeServesFlowsInTurnAndAFailurePassesThroughUnchanged) {
  for (auto kind : {RuntimeKind::multi_thread, RuntimeKind::current_thread}) {
    SCOPED_TRACE(static_cast<int>(kind));
    auto runtime = built(kind);
    ASSERT_NE(runtime, nullptr);
    // A timer made by the first flow, used by the next ones: objects stay with their runtime.
    asio::steady_timer kept(runtime->io());
    for (int round = 0; round < 3; ++round) {
      auto flow = [&]() -> asio::awaitable<base::Result<int, MigrationError>> {
        kept.expires_after(std::chrono::milliseconds(1));
        co_await kept.async_wait(asio::use_awaitable);
        co_return round;
      };
      auto value = run_handoff_flow(*runtime, flow());
      ASSERT_TRUE(value.ok());
      EXPECT_EQ(value.value(), round);
    }
    auto failing = []() -> asio::awaitable<base::Result<int, MigrationError>> {
      co_return base::fail(MigrationError::native("ControlService", 1062));
    };
    auto failed = run_handoff_flow(*runtime, failing());
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), MigrationError::native("ControlService", 1062));
  }
}

TEST(HandoffRunner, NeverBlocksAThreadOfItsOwnRuntime) {
  auto runtime = built(RuntimeKind::multi_thread);
  ASSERT_NE(runtime, nullptr);
  std::promise<Outcome> inner;
  asio::post(runtime->io(), [&] { inner.set_value(run_handoff_flow(*runtime, timed_flow())); });
  auto refused = inner.get_future().get();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), MigrationError::contract_absent(std::string(kRunnerOnRuntimeThread)));
}

TEST(HandoffRunner, DroppingARuntimeDropsWhatIsStillQueuedOnIt) {
  for (auto kind : {RuntimeKind::multi_thread, RuntimeKind::current_thread}) {
    SCOPED_TRACE(static_cast<int>(kind));
    auto runtime = built(kind);
    ASSERT_NE(runtime, nullptr);
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto waits = [finished]() -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await timer.async_wait(asio::use_awaitable);
      *finished = true;
    };
    asio::co_spawn(runtime->io(), waits(), [](std::exception_ptr) {});
    // Ends without waiting out the hour: the workers are stopped and joined.
    runtime.reset();
    EXPECT_FALSE(*finished);
  }
}

}  // namespace
}  // namespace quorvan::migration
