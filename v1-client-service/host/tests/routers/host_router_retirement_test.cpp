#include "host_router_retirement.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <memory>
#include <vector>

#include "v1_client_service/scope_record.hpp"
#include "v1_client_service/scope_registry_double.hpp"

namespace quorvan::v1_client_service {
namespace {

namespace asio = boost::asio;

ApplicationKey key(std::uint8_t k) {
  return ApplicationKey{k};
}

// A scope is forgotten only once it has retired, under its own number; a scope whose retired
// signal went without a word counts as gone.
TEST(RouterRetirement, AScopeIsForgottenOnlyOnceItRetired) {
  using Call = ScopeRegistryDouble::Call;
  ScopeRegistryDouble registry;
  asio::io_context io;
  Broadcast<bool>::Sender retired(false);
  auto gone = std::make_unique<Broadcast<bool>::Sender>(false);
  int ended = 0;
  asio::co_spawn(asio::make_strand(io), forget_scope_once_retired(registry, 4, retired.subscribe()),
                 [&](std::exception_ptr) { ++ended; });
  asio::co_spawn(asio::make_strand(io), forget_scope_once_retired(registry, 9, gone->subscribe()),
                 [&](std::exception_ptr) { ++ended; });
  io.poll();
  EXPECT_TRUE(registry.calls.empty());
  gone.reset();
  io.restart();
  io.poll();
  EXPECT_EQ(registry.calls, (std::vector<Call>{{"forget_retired_scope", nullptr, {}, 9}}));
  retired.send(true);
  io.restart();
  io.poll();
  EXPECT_EQ(ended, 2);
  EXPECT_EQ(registry.calls, (std::vector<Call>{{"forget_retired_scope", nullptr, {}, 9},
                                               {"forget_retired_scope", nullptr, {}, 4}}));
}

// Retired routers in each slot state; the drain's scope stop tasks are started here and ended
// by the test.
struct Drain {
  std::shared_ptr<ApplicationHolds> holds = std::make_shared<ApplicationHolds>();
  std::vector<std::unique_ptr<Broadcast<bool>::Sender>> own_tasks;
  std::vector<std::unique_ptr<Broadcast<bool>::Sender>> stop_tasks;
  std::vector<std::uint8_t> stops_started;  // the first key of each record a stop started for

  RetiredGameRouter record(std::uint8_t k, RetiredSlot slot) {
    holds->counts[key(k)] += 1;
    RetiredGameRouter r;
    r.applications = {key(k)};
    r.slot = slot;
    if (slot == RetiredSlot::own_task) {
      own_tasks.push_back(std::make_unique<Broadcast<bool>::Sender>(false));
      r.task = ControllerTask{own_tasks.back()->subscribe(), {}};
    }
    return r;
  }
  EntryScopeStopStarter starter() {
    return [this](const RetiredGameRouter& r) {
      stops_started.push_back((*r.applications.begin())[0]);
      stop_tasks.push_back(std::make_unique<Broadcast<bool>::Sender>(false));
      return ControllerTask{stop_tasks.back()->subscribe(), {}};
    };
  }
  bool held(std::uint8_t k) { return holds->counts.count(key(k)) != 0; }
};

TEST(RouterRetirement, TheDrainReleasesAHoldOnlyAfterAScopeStopTaskEndedNormally) {
  Drain d;
  std::vector<RetiredGameRouter> retired;
  retired.push_back(d.record(1, RetiredSlot::empty));
  retired.push_back(d.record(2, RetiredSlot::own_task));
  retired.push_back(d.record(3, RetiredSlot::own_task));
  // The router task of 3 already ended normally: it still gets a scope stop task.
  d.own_tasks[1]->send(true);

  asio::io_context io;
  bool ended = false;
  asio::co_spawn(asio::make_strand(io),
                 drain_retired_game_routers(std::move(retired), d.holds, d.starter()),
                 [&](std::exception_ptr) { ended = true; });
  auto step = [&] {
    io.restart();
    io.poll();
  };
  step();
  // The empty slot is released on the first scan; 2 still runs its own task.
  EXPECT_FALSE(d.held(1));
  EXPECT_EQ(d.stops_started, (std::vector<std::uint8_t>{3}));
  EXPECT_TRUE(d.held(2));
  EXPECT_TRUE(d.held(3));

  // A router task that ends without reporting still leads to a scope stop task.
  d.own_tasks[0].reset();
  step();
  EXPECT_EQ(d.stops_started, (std::vector<std::uint8_t>{3, 2}));
  EXPECT_TRUE(d.held(2));

  // A scope stop task that fails (its sender gone) is started again.
  d.stop_tasks[0].reset();
  step();
  EXPECT_EQ(d.stops_started, (std::vector<std::uint8_t>{3, 2, 3}));
  EXPECT_TRUE(d.held(3));

  d.stop_tasks[1]->send(true);
  step();
  EXPECT_FALSE(d.held(2));
  EXPECT_FALSE(ended);
  d.stop_tasks[2]->send(true);
  step();
  EXPECT_FALSE(d.held(3));
  EXPECT_TRUE(ended);
}

// A cancelled drain takes its routers' drains with it: none of them starts a scope stop or
// releases a hold after the drain has ended.
TEST(RouterRetirement, ACancelledDrainLeavesNoRoutersDrainRunningBehindIt) {
  Drain d;
  std::vector<RetiredGameRouter> retired;
  retired.push_back(d.record(1, RetiredSlot::own_task));
  retired.push_back(d.record(2, RetiredSlot::own_task));
  d.own_tasks[1]->send(true);

  asio::io_context io;
  asio::cancellation_signal cancel;
  bool ended = false;
  asio::co_spawn(asio::make_strand(io),
                 drain_retired_game_routers(std::move(retired), d.holds, d.starter()),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) {
                   ended = true;
                 }));
  io.poll();
  ASSERT_EQ(d.stops_started, (std::vector<std::uint8_t>{2}));
  ASSERT_FALSE(ended);

  cancel.emit(asio::cancellation_type::terminal);
  io.restart();
  io.poll();
  EXPECT_TRUE(ended);
  // Ends that come after the cancellation reach nobody.
  d.own_tasks[0]->send(true);
  d.stop_tasks[0]->send(true);
  io.restart();
  io.poll();
  EXPECT_EQ(d.stops_started, (std::vector<std::uint8_t>{2}));
  EXPECT_TRUE(d.held(1));
  EXPECT_TRUE(d.held(2));
}

}  // namespace
}  // namespace quorvan::v1_client_service
