#include "v1_client_service/native_retirement_step.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvan::v1_client_service {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Kind = NativeRetirementOutcome::Kind;
using Step = base::Result<void, RetirementFailure>;

// Runs `body` on a strand of `io` to its end. `io` belongs to the caller, who joins the pool the
// body hands its job to before `io` goes: the pool's thread wakes the body last, and that wake
// posts to the strand and then drops the body's copy of it, both of which need `io` alive.
template <class T>
T run_on_strand(asio::io_context& io, asio::awaitable<T> body) {
  std::optional<T> out;
  asio::co_spawn(asio::make_strand(io), std::move(body), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    out = std::move(value);
  });
  io.restart();
  io.run();
  return std::move(*out);
}

TEST(NativeRetirementStep, EveryEndReducesToOneOfThreeOutcomes) {
  struct Case {
    std::string name;
    NativeRetireStep retire;
    bool pool_takes_work;
    NativeRetirementOutcome expected;
    int samples;
  };
  const std::vector<Case> cases = {
      {"retired", [] { return Step{}; }, true, {Kind::Retired, 0}, 0},
      {"windows error",
       [] {
         return Step(base::fail(RetirementFailure{5, "denied"}));
       },
       true,
       {Kind::WindowsError, 5},
       1},
      {"busy closing the Direct object stays an error",
       [] {
         return Step(base::fail(RetirementFailure{170, "busy"}));
       },
       true,
       {Kind::WindowsError, 170},
       1},
      {"error without a code",
       [] {
         return Step(base::fail(RetirementFailure{{}, "gone"}));
       },
       true,
       {Kind::Failed, 0},
       1},
      {"blocking task ends abnormally",
       []() -> Step { throw std::runtime_error("worker died"); },
       true,
       {Kind::Failed, 0},
       0},
      {"blocking pool takes no work", [] { return Step{}; }, false, {Kind::Failed, 0}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    asio::thread_pool pool(1);
    auto scope = std::make_shared<Gen2Scope>(4);
    std::atomic<int> samples{0};
    NativeFailureSampler sampler = [&](Gen2Scope&) -> std::optional<DriverFenceRecord> {
      ++samples;
      return DriverFenceRecord{7};
    };
    const bool takes = c.pool_takes_work;
    v1_gen2_tcp::BlockingSpawner blocking = [&pool, takes](std::function<void()> job) {
      if (!takes) return false;
      asio::post(pool, [job = std::move(job)] {
        try {
          job();
        } catch (const std::exception&) {
          // The pool's thread survives the job's failure; the job's state is let go.
        }
      });
      return true;
    };
    auto outcome =
        run_on_strand(io, retire_scope_native_blocking(scope, c.retire, sampler, blocking));
    pool.join();
    EXPECT_EQ(outcome, c.expected);
    EXPECT_EQ(samples.load(), c.samples);
  }
}

TEST(NativeRetirementStep, TheSampleGateTakesOneSampleInTenSecondsUnlessForced) {
  Gen2Scope scope(4);
  int samples = 0;
  NativeFailureSampler sampler = [&](Gen2Scope&) -> std::optional<DriverFenceRecord> {
    ++samples;
    return DriverFenceRecord{3};
  };
  record_native_failure_sample(scope, false, sampler);
  record_native_failure_sample(scope, false, sampler);
  EXPECT_EQ(samples, 1);
  record_native_failure_sample(scope, true, sampler);
  EXPECT_EQ(samples, 2);
  const auto sample = scope.journal.lane.call([&] { return scope.journal.driver_fence_sample; });
  ASSERT_TRUE(sample.has_value());
  EXPECT_EQ(sample->record->fence_reason, 3);
}

TEST(NativeRetirementStep, ADeadlineFirstLeavesTheRetirementToFinishInTheBackground) {
  asio::io_context io;
  asio::thread_pool pool(1);
  auto scope = std::make_shared<Gen2Scope>(4);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> finished{false};
  NativeRetireStep retire = [released, &finished]() -> Step {
    released.wait();
    finished = true;
    return {};
  };
  v1_gen2_tcp::BlockingSpawner blocking = [&pool](std::function<void()> job) {
    asio::post(pool, std::move(job));
    return true;
  };
  auto outcome = run_on_strand(io, wait_native_retirement(scope, retire, {}, blocking,
                                                          std::chrono::steady_clock::now() + 50ms));
  EXPECT_FALSE(outcome.has_value());
  EXPECT_FALSE(finished.load());
  release.set_value();
  pool.join();
  EXPECT_TRUE(finished.load());

  asio::thread_pool second(1);
  v1_gen2_tcp::BlockingSpawner again = [&second](std::function<void()> job) {
    asio::post(second, std::move(job));
    return true;
  };
  auto retired = run_on_strand(io, wait_native_retirement(scope, [] { return Step{}; }, {}, again,
                                                          std::chrono::steady_clock::now() + 10s));
  second.join();
  ASSERT_TRUE(retired.has_value());
  EXPECT_EQ(retired->kind, Kind::Retired);
}

// The retirement ends and the retry deadline passes before the waiting scope task runs again:
// the ended retirement is taken, whether it ended before the wait first looked or while it slept.
TEST(NativeRetirementStep, AnEndedRetirementWinsOverItsElapsedRetryDeadline) {
  for (const bool ends_at_once : {true, false}) {
    SCOPED_TRACE(ends_at_once ? "ended at once" : "ended while the wait slept");
    auto scope = std::make_shared<Gen2Scope>(4);
    asio::io_context io;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::thread worker;
    v1_gen2_tcp::BlockingSpawner blocking = [&](std::function<void()> job) {
      if (ends_at_once) {
        job();
      } else {
        worker = std::thread([job = std::move(job), released] {
          released.wait();
          job();
        });
      }
      return true;
    };
    NativeRetireStep retire = [] { return base::Result<void, RetirementFailure>{}; };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    std::optional<std::optional<NativeRetirementOutcome>> outcome;
    asio::co_spawn(asio::make_strand(io),
                   wait_native_retirement(scope, retire, {}, blocking,
                                          ends_at_once ? deadline - std::chrono::seconds(1)
                                                       : deadline),
                   [&](std::exception_ptr, std::optional<NativeRetirementOutcome> value) {
                     outcome = value;
                   });
    io.poll();
    if (!ends_at_once) {
      EXPECT_FALSE(outcome.has_value());
      release.set_value();
      worker.join();
      std::this_thread::sleep_until(deadline + std::chrono::milliseconds(20));
    }
    io.run();
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(outcome->has_value());
    EXPECT_EQ((*outcome)->kind, Kind::Retired);
  }
}

}  // namespace
}  // namespace quorvan::v1_client_service
