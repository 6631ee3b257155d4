// A hop to the blocking pool and back: the job's value on the awaiting executor, none when the
// pool refuses or drops the job, and a cancellation that ends the wait while the job runs on; a
// started job's value kept for its receiver through a race its wait lost.
#include "base/run_blocking.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/async_wait.hpp"
#include "base/first_of.hpp"

namespace quorvan::base {
namespace {

namespace asio = boost::asio;

BlockingSpawner pool_of(asio::thread_pool& pool) {
  return [&pool](std::function<void()> job) {
    asio::post(pool, std::move(job));
    return true;
  };
}

// A pool that refuses the job, one that takes it and drops it unrun, and no pool at all.
std::vector<std::pair<std::string, BlockingSpawner>> pools_that_run_nothing() {
  return {
      {"refused", [](std::function<void()>) { return false; }},
      {"dropped", [](std::function<void()> job) {
         std::vector<std::function<void()>> kept;
         kept.push_back(std::move(job));
         kept.clear();
         return true;
       }},
      {"none", BlockingSpawner{}},
  };
}

// The value of a job the pool runs comes back on the awaiting thread; the context's `run` does
// not return while the job is out, though nothing else keeps it busy.
TEST(RunBlocking, TheJobsValueComesBackOnTheAwaitingThread) {
  asio::io_context io;
  asio::thread_pool pool(1);
  const auto spawner = pool_of(pool);
  std::thread::id ran_on, back_on;
  std::optional<std::optional<std::string>> got;
  std::optional<std::optional<std::monostate>> done;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto answer = [&] {
          ran_on = std::this_thread::get_id();
          return std::string("answer");
        };
        auto answering = run_blocking(spawner, std::move(answer));
        got = co_await std::move(answering);
        back_on = std::this_thread::get_id();
        auto nothing = [] {};
        auto doing = run_blocking(spawner, std::move(nothing));
        done = co_await std::move(doing);
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  pool.join();
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, "answer");
  EXPECT_NE(ran_on, std::this_thread::get_id());
  EXPECT_EQ(back_on, std::this_thread::get_id());
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(done->has_value());
}

// A pool that refuses the job, one that takes it and drops it unrun, and no pool at all: the
// awaiting task hears none, never hangs.
TEST(RunBlocking, AJobThePoolRefusesOrDropsYieldsNone) {
  for (const auto& [name, spawner] : pools_that_run_nothing()) {
    asio::io_context io;
    bool ran = false;
    std::optional<std::optional<int>> got;
    asio::co_spawn(
        io,
        [&, &spawner = spawner]() -> asio::awaitable<void> {
          auto job = [&ran] {
            ran = true;
            return 1;
          };
          auto running = run_blocking(spawner, std::move(job));
          got = co_await std::move(running);
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
    io.run();
    ASSERT_TRUE(got.has_value()) << name;
    EXPECT_FALSE(got->has_value()) << name;
    EXPECT_FALSE(ran) << name;
  }
}

// A cancelled task stops waiting while its job still runs; the job's later value is dropped.
TEST(RunBlocking, ACancelledWaitEndsWhileTheJobRunsOn) {
  asio::io_context io;
  asio::thread_pool pool(1);
  const auto spawner = pool_of(pool);
  std::promise<void> started;
  std::promise<void> release;
  auto released = release.get_future().share();
  asio::cancellation_signal cancel;
  std::string ended;
  bool job_ended = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto job = [&] {
          started.set_value();
          released.wait();
          job_ended = true;
          return 5;
        };
        auto running = run_blocking(spawner, std::move(job));
        co_await std::move(running);
        ended = "resumed";
      },
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
        try {
          if (e) std::rethrow_exception(e);
        } catch (const boost::system::system_error& error) {
          if (error.code() == asio::error::operation_aborted) ended = "cancelled";
        }
      }));
  // The task runs up to its wait; it is cancelled once its job is under way.
  io.poll();
  started.get_future().wait();
  cancel.emit(asio::cancellation_type::terminal);
  while (ended.empty()) io.run_one();
  EXPECT_EQ(ended, "cancelled");
  EXPECT_FALSE(job_ended);
  // A wait given up on keeps the context busy no longer; the job's value, when it comes,
  // reaches nobody.
  io.run();
  EXPECT_FALSE(job_ended);
  release.set_value();
  pool.join();
  EXPECT_TRUE(job_ended);
  io.restart();
  io.run();
}

// A started job raced against a deadline that passes first: the receive that lost is cancelled,
// and the job's value, whether it comes before the next receive or while it waits, is that
// receive's.
TEST(StartBlocking, AValueThatComesAfterALostRaceIsTheNextReceives) {
  for (const bool before_next : {true, false}) {
    SCOPED_TRACE(before_next ? "value before the next receive" : "value during the next receive");
    asio::io_context io;
    asio::thread_pool pool(1);
    const auto spawner = pool_of(pool);
    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<void> finished;
    std::optional<std::size_t> race_winner;
    std::optional<std::optional<std::string>> got;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto job = [released, &finished] {
            released.wait();
            finished.set_value();
            return std::string("kept");
          };
          auto receiver = start_blocking(spawner, std::move(job));
          asio::steady_timer passed(co_await asio::this_coro::executor, Clock::now());
          auto received = receive(receiver);
          auto deadline = passed.async_wait(asio::use_awaitable);
          auto raced = first_of(std::move(received), std::move(deadline));
          const auto won = co_await std::move(raced);
          race_winner = won.index();
          release.set_value();
          if (before_next) finished.get_future().wait();
          auto again = receive(receiver);
          got = co_await std::move(again);
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
    io.run();
    pool.join();
    ASSERT_EQ(race_winner, 1u);
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, "kept");
  }
}

// A pool that refuses the job, one that drops it unrun, and no pool: the receiver is closed.
TEST(StartBlocking, AJobThePoolRefusesOrDropsClosesItsReceiver) {
  for (const auto& [name, spawner] : pools_that_run_nothing()) {
    asio::io_context io;
    bool ran = false;
    std::optional<std::optional<std::monostate>> got;
    asio::co_spawn(
        io,
        [&, &spawner = spawner]() -> asio::awaitable<void> {
          auto job = [&ran] { ran = true; };
          auto receiver = start_blocking(spawner, std::move(job));
          auto received = receive(receiver);
          got = co_await std::move(received);
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
    io.run();
    ASSERT_TRUE(got.has_value()) << name;
    EXPECT_FALSE(got->has_value()) << name;
    EXPECT_FALSE(ran) << name;
  }
}

}  // namespace
}  // namespace quorvan::base
