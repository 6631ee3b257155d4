// Selections given up while the service runs: their scopes retired first, the driver's unselect
// retried only on ERROR_RETRY or ERROR_BUSY within its budget, the table forgetting only the very
// selection the driver let go, and the sweep of what the driver still holds.
#include "v1_client_service/selection_retirement.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <deque>
#include <memory>
#include <vector>

#include "support/scripted_admissions.hpp"
#include "v1_client_service/service_kinds.hpp"

namespace quorvan::v1_client_service {
namespace {

namespace asio = boost::asio;
using base::Broadcast;
using base::Clock;
using std::chrono::milliseconds;
using testing_support::admission_in_table;
using testing_support::admission_of;
using testing_support::enter_admission;
using testing_support::Unselect;
using ScriptedDriver = testing_support::ScriptedAdmissionDriver;
using TestScope = testing_support::RetiringScope;

ServiceError windows_error(std::uint32_t code) {
  return ServiceError::of(IoError::windows(code));
}

// A clock that only the retirement's pauses move, each pause recorded.
struct FakeClock {
  Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);
  std::vector<milliseconds> pauses;
  RetirementClock clock() {
    return {[this] { return now; },
            [this](milliseconds delay) -> asio::awaitable<void> {
              pauses.push_back(delay);
              now += delay;
              co_return;
            }};
  }
};

// Runs the task to its end on a strand; the outcome it published.
std::optional<bool> run(SelectionRetirement retirement) {
  auto outcome = std::make_shared<Broadcast<std::optional<bool>>::Sender>(std::nullopt);
  auto heard = outcome->subscribe();
  retirement.outcome = outcome;
  outcome.reset();
  asio::io_context io;
  asio::co_spawn(asio::make_strand(io), retire_selections_task(std::move(retirement)),
                 asio::detached);
  io.run();
  return heard.borrow();
}

TEST(SelectionRetirement, UnselectIsRetriedOnlyOnRetryOrBusyWithinItsBudget) {
  const std::vector<milliseconds> doubling = {milliseconds(100),  milliseconds(200),
                                              milliseconds(400),  milliseconds(800),
                                              milliseconds(1600), milliseconds(3200)};
  auto whole_budget = doubling;
  for (int i = 0; i < 4; ++i) whole_budget.push_back(milliseconds(5000));
  struct Case {
    const char* name;
    std::vector<Unselect> answers;
    std::size_t sends;
    std::vector<milliseconds> pauses;
    bool forgotten;
  };
  const Unselect busy = base::fail(windows_error(170));
  const Unselect retry = base::fail(windows_error(1237));
  const Case cases[] = {
      {"agreed at once", {}, 1, {}, true},
      {"busy, then retry, then agreed", {busy, retry}, 3, {doubling[0], doubling[1]}, true},
      {"refused otherwise", {base::fail(windows_error(5))}, 1, {}, false},
      {"refused without a code",
       {base::fail(ServiceError::message("native redemption stale"))},
       1,
       {},
       false},
      // 26.3 s of pauses; the next 5 s would end past the 30 s budget and is never started.
      {"busy for longer than the budget", std::vector<Unselect>(20, busy), 11, whole_budget, false},
  };
  for (const auto& c : cases) {
    auto driver = std::make_shared<ScriptedDriver>();
    driver->answers.assign(c.answers.begin(), c.answers.end());
    auto controller = std::make_shared<Gen2Controller>(ControllerInputs{});
    auto admission = admission_of(driver, 9);
    enter_admission(*controller, 1, admission);
    FakeClock clock;
    SelectionRetirement retirement;
    retirement.selections.push_back({ApplicationDigest{1}, admission, {}});
    retirement.controller = controller;
    retirement.clock = clock.clock();
    // Without a sweep the outcome is false even when every unselect succeeded.
    EXPECT_EQ(run(std::move(retirement)), std::optional<bool>(false)) << c.name;
    EXPECT_EQ(driver->unselected.size(), c.sends) << c.name;
    EXPECT_EQ(clock.pauses, c.pauses) << c.name;
    // A failed unselect leaves the selection in the table for the shutdown to release.
    EXPECT_EQ(admission_in_table(*controller, 1), !c.forgotten) << c.name;
  }
}

TEST(SelectionRetirement, ScopesRetireBeforeTheDriverIsAskedAndLeaveTheController) {
  auto driver = std::make_shared<ScriptedDriver>();
  auto controller = std::make_shared<Gen2Controller>(ControllerInputs{});
  auto admission = admission_of(driver, 4);
  enter_admission(*controller, 1, admission);
  TestScope first(1), second(2);
  for (auto* s : {&first, &second}) {
    s->scope->admission = admission;
    controller->register_scope({s->scope, s->retired.subscribe()});
    driver->watched.push_back(s->retired.subscribe());
  }
  SelectionRetirement retirement;
  retirement.selections.push_back(replaced_selection(*controller, ApplicationDigest{1}, admission));
  ASSERT_EQ(retirement.selections[0].scopes.size(), 2u);
  retirement.controller = controller;
  asio::io_context io;
  asio::co_spawn(asio::make_strand(io), retire_selections_task(std::move(retirement)),
                 asio::detached);
  io.poll();
  // Both are asked to stop before the first wait; nothing is unselected while one still runs.
  EXPECT_TRUE(scope_stopping(*first.scope));
  EXPECT_TRUE(scope_stopping(*second.scope));
  second.retired.send(true);
  io.restart();
  io.poll();
  EXPECT_TRUE(driver->unselected.empty());
  first.retired.send(true);
  io.restart();
  io.run();
  EXPECT_EQ(driver->unselected, (std::vector<std::uint64_t>{4}));
  EXPECT_EQ(driver->scopes_retired_at_unselect, (std::vector<bool>{true}));
  EXPECT_EQ(controller->registered_scope_count(), 0u);
  EXPECT_FALSE(admission_in_table(*controller, 1));
}

TEST(SelectionRetirement, TheTableForgetsOnlyTheSelectionTheDriverLetGo) {
  auto driver = std::make_shared<ScriptedDriver>();
  auto controller = std::make_shared<Gen2Controller>(ControllerInputs{});
  auto older = admission_of(driver, 3);
  auto newer = admission_of(driver, 5);
  enter_admission(*controller, 1, newer);
  SelectionRetirement retirement;
  retirement.selections.push_back({ApplicationDigest{1}, older, {}});
  retirement.controller = controller;
  (void)run(std::move(retirement));
  EXPECT_EQ(driver->unselected, (std::vector<std::uint64_t>{3}));
  auto& table = controller->application_admissions();
  ASSERT_TRUE(admission_in_table(*controller, 1));
  EXPECT_EQ(table.entries.at(ApplicationDigest{1}).admission, newer);
}

TEST(SelectionRetirement, TheSweepUnselectsOnceEachSelectionNothingHolds) {
  const auto listed = [](std::vector<std::uint64_t> numbers) {
    std::vector<v1_gen2_control::RetiredSelection> out;
    for (auto n : numbers) out.push_back({AdmissionBinding{}, n, 0});
    return out;
  };
  struct Case {
    const char* name;
    bool sweep;
    base::Result<std::vector<v1_gen2_control::RetiredSelection>, ServiceError> listing;
    std::deque<Unselect> answers;
    std::vector<std::uint64_t> unselected;
    bool outcome;
  };
  const Unselect busy = base::fail(windows_error(170));
  // Selection 6 is the one retired, 7 the table's, 8 a scope's; 11 and 12 nothing holds.
  const Case cases[] = {
      {"clean", true, listed({7, 8, 11, 12}), {}, {6, 11, 12}, true},
      {"a leftover refused is not sent again",
       true,
       listed({11, 12}),
       {{}, busy},
       {6, 11, 12},
       false},
      {"the list cannot be read",
       true,
       base::fail(ServiceError::message("no list")),
       {},
       {6},
       false},
      {"no sweep asked", false, listed({11}), {}, {6}, false},
  };
  for (const auto& c : cases) {
    auto driver = std::make_shared<ScriptedDriver>();
    driver->listing = c.listing;
    driver->answers = c.answers;
    auto controller = std::make_shared<Gen2Controller>(ControllerInputs{});
    enter_admission(*controller, 2, admission_of(driver, 7));
    TestScope holder(1);
    holder.scope->admission = admission_of(driver, 8);
    controller->register_scope({holder.scope, holder.retired.subscribe()});
    SelectionRetirement retirement;
    retirement.selections.push_back({ApplicationDigest{1}, admission_of(driver, 6), {}});
    retirement.sweep = c.sweep;
    retirement.controller = controller;
    EXPECT_EQ(run(std::move(retirement)), std::optional<bool>(c.outcome)) << c.name;
    EXPECT_EQ(driver->unselected, c.unselected) << c.name;
    EXPECT_FALSE(scope_stopping(*holder.scope)) << c.name;
    EXPECT_TRUE(admission_in_table(*controller, 2)) << c.name;
  }
}

// The stop of an owner's scopes under a retired router's keys, as the host's drain starts it.
ControllerKey key(std::uint8_t k) {
  return ControllerKey{k};
}

struct Scope {
  std::shared_ptr<Gen2Scope> scope;
  Broadcast<bool>::Sender retired{false};
};

TEST(EntryScopeStop, StopsTheOwnersScopesOfTheKeysAndWaitsForEachInOrder) {
  auto controller = std::make_shared<Gen2Controller>(ControllerInputs{});
  auto owner = std::make_shared<LockedAccountSession>();
  auto other = std::make_shared<LockedAccountSession>();
  // Two scopes of the owner under key 1, one under key 2, one of another owner under key 1.
  std::vector<Scope> scopes(4);
  const std::vector<std::pair<std::shared_ptr<LockedAccountSession>, std::uint8_t>> registered = {
      {owner, 1}, {owner, 2}, {other, 1}, {owner, 1}};
  for (std::size_t i = 0; i < scopes.size(); ++i) {
    scopes[i].scope = std::make_shared<Gen2Scope>(i + 1);
    controller->register_scope({scopes[i].scope, scopes[i].retired.subscribe(), registered[i].first,
                                key(registered[i].second)});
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

TEST(EntryScopeStop, AnOwnerWithoutScopesOfTheKeysEndsAtOnce) {
  auto controller = std::make_shared<Gen2Controller>(ControllerInputs{});
  asio::io_context io;
  bool ended = false;
  asio::co_spawn(
      asio::make_strand(io),
      stop_entry_scopes_task(controller, std::make_shared<LockedAccountSession>(), {key(1)}),
      [&](std::exception_ptr) { ended = true; });
  io.poll();
  EXPECT_TRUE(ended);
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
  controller->register_scope({scope.scope, scope.retired.subscribe(), owner, ControllerKey{1}});
  controller->register_scope({foreign.scope, foreign.retired.subscribe(), other, ControllerKey{2}});
  driver->watched.push_back(scope.retired.subscribe());

  asio::io_context io;
  bool ended = false;
  asio::co_spawn(asio::make_strand(io),
                 stop_entry_scopes_task(controller, owner, {ControllerKey{1}, ControllerKey{2}}),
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
