#include "host_router_retirement.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <memory>
#include <vector>

#include "support/scripted_admissions.hpp"
#include "v1_client_service/gen2_controller.hpp"
#include "v1_client_service/scope_record.hpp"
#include "v1_client_service/selection_retirement.hpp"

namespace quorvan::v1_client_service {
namespace {

namespace asio = boost::asio;

ApplicationKey key(std::uint8_t k) {
  return ApplicationKey{k};
}

struct Scope {
  std::shared_ptr<Gen2Scope> scope;
  Broadcast<bool>::Sender retired{false};
};

TEST(RouterRetirement, StopsTheOwnersScopesOfTheKeysAndWaitsForEachInOrder) {
  auto controller = std::make_shared<Gen2Controller>(ControllerInputs{});
  auto owner = std::make_shared<LockedAccountSession>();
  auto other = std::make_shared<LockedAccountSession>();
  // Two scopes of the owner under key 1, one under key 2, one of another owner under key 1.
  std::vector<Scope> scopes(4);
  const std::vector<std::pair<std::shared_ptr<LockedAccountSession>, std::uint8_t>> registered = {
      {owner, 1}, {owner, 2}, {other, 1}, {owner, 1}};
  for (std::size_t i = 0; i < scopes.size(); ++i) {
    scopes[i].scope = std::make_shared<Gen2Scope>(i + 1);
    controller->register_scope({scopes[i].scope, scopes[i].retired.subscribe(),
                                registered[i].first, key(registered[i].second)});
  }
  asio::io_context io;
  bool ended = false;
  asio::co_spawn(asio::make_strand(io), stop_entry_scopes_task(controller, owner, {key(1)}),
                 [&](std::exception_ptr) { ended = true; });
  io.poll();
  // Every stop is asked for before the first wait.
  EXPECT_TRUE(scope_stopping(*scopes[0].scope));
  EXPECT_TRUE(scope_stopping(*scopes[3].scope));
  EXPECT_FALSE(scope_stopping(*scopes[1].scope));
  EXPECT_FALSE(scope_stopping(*scopes[2].scope));

  // The later scope retiring first does not end the wait for the earlier one.
  scopes[3].retired.send(true);
  io.restart();
  io.poll();
  EXPECT_FALSE(ended);
  scopes[0].retired.send(true);
  io.restart();
  io.poll();
  EXPECT_TRUE(ended);
  // Both retired scopes left the controller; the other two stay.
  EXPECT_EQ(controller->registered_scope_count(), 2u);
}

TEST(RouterRetirement, AnOwnerWithoutScopesOfTheKeysEndsAtOnce) {
  auto controller = std::make_shared<Gen2Controller>(ControllerInputs{});
  asio::io_context io;
  bool ended = false;
  asio::co_spawn(asio::make_strand(io),
                 stop_entry_scopes_task(controller, std::make_shared<LockedAccountSession>(),
                                        {key(1)}),
                 [&](std::exception_ptr) { ended = true; });
  io.poll();
  EXPECT_TRUE(ended);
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

// A retired game router's scopes stopping takes the owner's selection of the game out of the
// driver while the service runs, and the shutdown has nothing of it left to release.
TEST(SelectionRetirement, ARetiredRoutersSelectionLeavesTheDriverDuringTheRun) {
  auto driver = std::make_shared<testing_support::ScriptedAdmissionDriver>();
  auto controller = std::make_shared<Gen2Controller>(ControllerInputs{});
  auto owner = std::make_shared<LockedAccountSession>();
  auto other = std::make_shared<LockedAccountSession>();
  auto mine = testing_support::admission_of(driver, 21);
  auto theirs = testing_support::admission_of(driver, 22);
  testing_support::enter_admission(*controller, 1, mine, owner);
  testing_support::enter_admission(*controller, 2, theirs, other);
  testing_support::RetiringScope scope(1), foreign(2);
  scope.scope->admission = mine;
  foreign.scope->admission = theirs;
  controller->register_scope({scope.scope, scope.retired.subscribe(), owner, ApplicationKey{1}});
  controller->register_scope(
      {foreign.scope, foreign.retired.subscribe(), other, ApplicationKey{2}});
  driver->watched.push_back(scope.retired.subscribe());

  asio::io_context io;
  bool ended = false;
  asio::co_spawn(asio::make_strand(io),
                 stop_entry_scopes_task(controller, owner, {ApplicationKey{1}, ApplicationKey{2}}),
                 [&](std::exception_ptr) { ended = true; });
  io.poll();
  EXPECT_TRUE(driver->unselected.empty());
  scope.retired.send(true);
  io.restart();
  io.run();
  ASSERT_TRUE(ended);
  EXPECT_EQ(driver->unselected, (std::vector<std::uint64_t>{21}));
  EXPECT_EQ(driver->scopes_retired_at_unselect, (std::vector<bool>{true}));
  EXPECT_FALSE(testing_support::admission_in_table(*controller, 1));
  EXPECT_FALSE(scope_stopping(*foreign.scope));

  // Only the other owner's selection is left for the shutdown.
  foreign.retired.send(true);
  controller->shut_down_controller();
  EXPECT_EQ(driver->unselected, (std::vector<std::uint64_t>{21, 22}));
}

}  // namespace
}  // namespace quorvan::v1_client_service
