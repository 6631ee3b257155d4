/*
 * Exercises the permit that a private observation waits for, with a schedule of one permit and an
 * io_context stepped by hand. One test hands the permit from a first holder to a waiting second
 * one; the other cancels a request while it waits and checks that the count is whole afterwards.
 */
#include "private_observation.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>

namespace quorvan::v1_client_service {
namespace {

namespace asio = boost::asio;

TEST(PrivateObservation, ARequestWaitsUntilAPermitIsDropped) {
  asio::io_context io;
  PrivateObservationSchedule schedule;
  schedule.semaphore = std::make_shared<TaskPermits>(1);
  std::optional<TaskPermit> first;
  std::optional<TaskPermit> second;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        first.emplace(co_await acquire_private_observation_permit(schedule));
      },
      asio::detached);
  io.run();
  // run() leaves the context stopped once it is out of work; without restart() the later poll()
  // would return without running anything.
  io.restart();
  ASSERT_TRUE(first);
  EXPECT_TRUE(schedule.requested.load());
  // Cleared by hand, so that the flag seen below can only have been set by the second request.
  schedule.requested = false;

  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        second.emplace(co_await acquire_private_observation_permit(schedule));
        done = true;
      },
      asio::detached);
  io.poll();
  EXPECT_FALSE(done);
  EXPECT_TRUE(schedule.requested.load());  // set before the wait
  first.reset();
  io.run();
  io.restart();
  EXPECT_TRUE(done);
  EXPECT_EQ(schedule.semaphore->available(), 0u);
  second.reset();
  EXPECT_EQ(schedule.semaphore->available(), 1u);
}

TEST(PrivateObservation, ARequestDroppedWhileWaitingTakesNothing) {
  asio::io_context io;
  PrivateObservationSchedule schedule;
  schedule.semaphore = std::make_shared<TaskPermits>(1);
  // Building a TaskPermit takes nothing from the semaphore; it only gives one back when destroyed.
  // The count is therefore lowered by try_take, and held.reset() brings it back to 1.
  std::optional<TaskPermit> held(TaskPermit(schedule.semaphore));
  ASSERT_TRUE(schedule.semaphore->try_take(1));
  asio::cancellation_signal cancel;
  bool ended = false;
  bool got = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto permit = co_await acquire_private_observation_permit(schedule);
        got = true;
      },
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { ended = true; }));
  io.poll();
  EXPECT_FALSE(ended);
  cancel.emit(asio::cancellation_type::terminal);
  io.run();
  io.restart();
  EXPECT_TRUE(ended);
  EXPECT_FALSE(got);
  held.reset();
  EXPECT_EQ(schedule.semaphore->available(), 1u);
}

}  // namespace
}  // namespace quorvan::v1_client_service
