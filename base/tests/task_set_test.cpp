// Coroutine tasks on their strands (or on a serial executor): their ends reach the owner, and a stop is a cancellation
// followed by an await of every task still running.
#include "base/task_set.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "base/async_wait.hpp"
#include "base/first_of.hpp"

namespace quorvan::base {
namespace {

boost::asio::awaitable<int> value_after_wake(std::shared_ptr<Waker> wake, int value) {
  co_await wait_notified(std::move(wake), kNoDeadline);
  co_return value;
}

TEST(TaskSet, EndsReachTheOwnerAndCancelledTasksAreAwaited) {
  boost::asio::io_context io;
  auto owner = std::make_shared<Waker>();
  TaskSet<int> tasks(io.get_executor(), owner);
  auto woken = std::make_shared<Waker>();
  auto never = std::make_shared<Waker>();
  const auto first = tasks.spawn(value_after_wake(woken, 7));
  tasks.spawn(value_after_wake(never, 8));
  io.poll();
  EXPECT_FALSE(tasks.take_finished().has_value());

  woken->notify();
  io.poll();
  EXPECT_TRUE(owner->take());
  auto end = tasks.take_finished();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->task_id, first);
  ASSERT_TRUE(std::holds_alternative<int>(end->outcome));
  EXPECT_EQ(std::get<int>(end->outcome), 7);
  EXPECT_EQ(tasks.size(), 1u);

  // The task that nothing wakes ends at its cancellation, and its end is taken like any other.
  tasks.cancel_all();
  io.poll();
  auto cancelled = tasks.take_finished();
  ASSERT_TRUE(cancelled.has_value());
  ASSERT_TRUE(std::holds_alternative<std::string>(cancelled->outcome));
  EXPECT_EQ(std::get<std::string>(cancelled->outcome), "task cancelled");
  EXPECT_TRUE(tasks.empty());
}

// A set made on its owner's strand: no task runs inside that strand, whichever form of strand the
// owner has, so the tasks are not held one at a time behind the owner.
TEST(TaskSet, TasksOfAnOwnerOnAStrandRunOutsideTheOwnersStrand) {
  boost::asio::io_context io;
  auto io_strand = boost::asio::make_strand(io);
  auto any_strand = boost::asio::make_strand(boost::asio::any_io_executor(io.get_executor()));
  const std::pair<boost::asio::any_io_executor, std::function<bool()>> owners[] = {
      {io_strand, [&] { return io_strand.running_in_this_thread(); }},
      {any_strand, [&] { return any_strand.running_in_this_thread(); }},
  };
  for (const auto& [owner, inside_owner] : owners) {
    TaskSet<int> tasks(owner, nullptr);
    tasks.spawn([](std::function<bool()> inside) -> boost::asio::awaitable<int> {
      co_return inside() ? 1 : 0;
    }(inside_owner));
    io.restart();
    io.run();
    auto end = tasks.take_finished();
    ASSERT_TRUE(end.has_value());
    ASSERT_TRUE(std::holds_alternative<int>(end->outcome));
    EXPECT_EQ(std::get<int>(end->outcome), 0);
  }
}

// A serial set runs its tasks on the executor it is given (the owner's strand stays theirs), and
// stopping it is still a cancellation that reaches every task, each end taken.
TEST(TaskSet, ASerialSetsTasksRunOnItsExecutorAndAllEndAtCancelAll) {
  boost::asio::io_context io;
  auto strand = boost::asio::make_strand(io);
  const std::pair<boost::asio::any_io_executor, std::function<bool()>> executors[] = {
      {io.get_executor(), [] { return true; }},
      {strand, [&] { return strand.running_in_this_thread(); }},
  };
  for (const auto& [executor, inside_executor] : executors) {
    auto owner = std::make_shared<Waker>();
    TaskSet<int> tasks(executor, owner, TaskExecutor::serial);
    auto never = std::make_shared<Waker>();
    auto waiting = [](std::shared_ptr<Waker> wake, std::function<bool()> inside)
        -> boost::asio::awaitable<int> {
      if (!inside()) co_return -1;
      co_await wait_notified(std::move(wake), kNoDeadline);
      co_return 8;
    };
    for (int i = 0; i < 3; ++i) tasks.spawn(waiting(never, inside_executor));
    tasks.spawn([](std::function<bool()> inside) -> boost::asio::awaitable<int> {
      co_return inside() ? 7 : -1;
    }(inside_executor));
    io.restart();
    io.poll();
    auto done = tasks.take_finished();
    ASSERT_TRUE(done.has_value());
    ASSERT_TRUE(std::holds_alternative<int>(done->outcome));
    EXPECT_EQ(std::get<int>(done->outcome), 7);
    EXPECT_FALSE(tasks.take_finished().has_value());
    ASSERT_EQ(tasks.size(), 3u);

    owner->take();
    tasks.cancel_all();
    io.restart();
    io.poll();
    EXPECT_TRUE(owner->take());
    int cancelled = 0;
    while (auto end = tasks.take_finished()) {
      ASSERT_TRUE(std::holds_alternative<std::string>(end->outcome));
      EXPECT_EQ(std::get<std::string>(end->outcome), "task cancelled");
      ++cancelled;
    }
    EXPECT_EQ(cancelled, 3);
    EXPECT_TRUE(tasks.empty());
  }
}

// The owner awaits each end as it comes (the one that ends first first, whatever the order of
// spawning), an empty set's wait ends at once with none, and the drain outlives every task left.
TEST(TaskSet, NextEndAwaitsEachEndAndDrainAwaitsTheRest) {
  boost::asio::io_context io;
  TaskSet<int> tasks(io.get_executor());
  auto first_woken = std::make_shared<Waker>();
  auto second_woken = std::make_shared<Waker>();
  auto never = std::make_shared<Waker>();
  tasks.spawn(value_after_wake(first_woken, 1));
  const auto second = tasks.spawn(value_after_wake(second_woken, 2));
  tasks.spawn(value_after_wake(never, 3));
  std::vector<std::optional<TaskSet<int>::End>> seen;
  bool drained = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto first = tasks.next_end();
        auto first_end = co_await std::move(first);
        seen.push_back(std::move(first_end));
        tasks.cancel_all();
        auto draining = tasks.drain();
        co_await std::move(draining);
        drained = true;
        auto after = tasks.next_end();
        auto after_end = co_await std::move(after);
        seen.push_back(std::move(after_end));
      },
      [](std::exception_ptr failure) {
        if (failure) std::rethrow_exception(failure);
      });
  io.poll();
  EXPECT_TRUE(seen.empty());
  second_woken->notify();
  io.poll();
  EXPECT_TRUE(drained);
  ASSERT_EQ(seen.size(), 2u);
  ASSERT_TRUE(seen[0].has_value());
  EXPECT_EQ(seen[0]->task_id, second);
  ASSERT_TRUE(std::holds_alternative<int>(seen[0]->outcome));
  EXPECT_EQ(std::get<int>(seen[0]->outcome), 2);
  EXPECT_FALSE(seen[1].has_value());
  EXPECT_TRUE(tasks.empty());
}

// A wait for the next end that loses a race is cancelled without taking anything: the end that
// comes afterwards is still the owner's.
TEST(TaskSet, ACancelledWaitForTheNextEndLeavesTheEndInTheSet) {
  boost::asio::io_context io;
  TaskSet<int> tasks(io.get_executor());
  auto woken = std::make_shared<Waker>();
  auto stop = std::make_shared<Waker>();
  const auto id = tasks.spawn(value_after_wake(woken, 5));
  std::optional<std::size_t> winner;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto ending = tasks.next_end();
        auto stopping = wait_notified(stop, kNoDeadline);
        auto raced = first_of(std::move(ending), std::move(stopping));
        auto won = co_await std::move(raced);
        winner = won.index();
      },
      [](std::exception_ptr failure) {
        if (failure) std::rethrow_exception(failure);
      });
  io.poll();
  stop->notify();
  io.poll();
  ASSERT_EQ(winner, 1u);
  EXPECT_EQ(tasks.size(), 1u);
  woken->notify();
  io.poll();
  auto end = tasks.take_finished();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->task_id, id);
  ASSERT_TRUE(std::holds_alternative<int>(end->outcome));
  EXPECT_EQ(std::get<int>(end->outcome), 5);
}

TEST(WaitNotified, ANotificationRaisedBeforeTheWaitEndsItAtOnceAndIsCleared) {
  boost::asio::io_context io;
  auto waker = std::make_shared<Waker>();
  waker->notify();
  int waits = 0;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        co_await wait_notified(waker, kNoDeadline);
        ++waits;
        // Cleared: a second wait lasts until its deadline.
        co_await wait_notified(waker, Clock::now());
        ++waits;
      },
      [](std::exception_ptr) {});
  io.run();
  EXPECT_EQ(waits, 2);
  EXPECT_FALSE(waker->take());
}

}  // namespace
}  // namespace quorvan::base
