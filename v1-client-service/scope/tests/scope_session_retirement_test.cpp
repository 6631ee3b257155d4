// An account session's retirement task: its Direct leases released with retries, its scopes
// awaited until retired, then taken out of the controller's table.
#include "v1_client_service/scope_session_retirement.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "v1_client_service/gen2_controller.hpp"
#include "v1_client_service/scope_admission.hpp"
#include "v1_client_service/scope_enrollment.hpp"

namespace quorvan::v1_client_service {
namespace {

namespace asio = boost::asio;
using Step = base::Result<void, RetirementFailure>;

struct RetirementRig {
  asio::io_context io;
  asio::thread_pool pool{1};
  std::vector<ScopeRetirementRecord> reports;
  bool removed = false;
  bool retired_before_removal = true;
  ~RetirementRig() { pool.join(); }

  std::optional<bool> run(SessionRetirementInputs inputs) {
    auto completion = std::make_shared<base::Broadcast<std::optional<bool>>::Sender>(std::nullopt);
    auto heard = completion->subscribe();
    inputs.completion = completion;
    inputs.blocking = [this](std::function<void()> job) {
      asio::post(pool, std::move(job));
      return true;
    };
    inputs.report = [this](const ScopeRetirementRecord& r) { reports.push_back(r); };
    auto scopes = inputs.scopes;
    inputs.remove_retired_scopes = [this, scopes] {
      removed = true;
      for (const auto& s : scopes) retired_before_removal &= s.retired.borrow();
    };
    completion.reset();
    asio::co_spawn(io, session_retirement_task(std::move(inputs)), asio::detached);
    io.run();
    return heard.borrow();
  }
};

TEST(SessionScopeRetirement, NothingToReleaseSendsTrueAtOnce) {
  RetirementRig rig;
  auto released = rig.run({});
  ASSERT_TRUE(released.has_value());
  EXPECT_TRUE(*released);
  EXPECT_TRUE(rig.removed);
  EXPECT_TRUE(rig.reports.empty());
}

TEST(SessionScopeRetirement, ALeaseIsRetriedUntilReleasedAndTheScopesAreAwaitedFirst) {
  RetirementRig rig;
  std::atomic<int> attempts{0};
  SessionRetirementInputs inputs;
  inputs.native_leases.push_back([&]() -> Step {
    if (++attempts < 3) return base::fail(RetirementFailure{170, "busy"});
    return {};
  });
  // The scope retires while its lease is being released.
  base::Broadcast<bool>::Sender retired(false);
  inputs.scopes.push_back(RegisteredScope{std::make_shared<Gen2Scope>(3), retired.subscribe()});
  inputs.native_leases.push_back([&]() -> Step {
    retired.send(true);
    return {};
  });
  auto released = rig.run(std::move(inputs));
  ASSERT_TRUE(released.has_value());
  EXPECT_TRUE(*released);
  EXPECT_EQ(attempts.load(), 3);
  EXPECT_TRUE(rig.removed);
  EXPECT_TRUE(rig.retired_before_removal);
  EXPECT_TRUE(rig.reports.empty());
}

// Runs for the whole 30 s release limit of the lease that never gives way.
TEST(SessionScopeRetirement, ALeaseNotReleasedWithin30SecondsIsReportedAndLeftToExpire) {
  RetirementRig rig;
  std::atomic<int> attempts{0};
  SessionRetirementInputs inputs;
  inputs.native_leases.push_back([&]() -> Step {
    ++attempts;
    return base::fail(RetirementFailure{5, "denied"});
  });
  auto released = rig.run(std::move(inputs));
  ASSERT_TRUE(released.has_value());
  EXPECT_FALSE(*released);
  // 100 ms doubling to 5 s: 0.1+0.2+0.4+0.8+1.6+3.2 = 6.3 s, then 5 s waits while they fit in 30 s.
  EXPECT_EQ(attempts.load(), 11);
  ASSERT_EQ(rig.reports.size(), 1u);
  EXPECT_TRUE(rig.reports[0].abandoned);
  EXPECT_FALSE(rig.reports[0].completed);
  EXPECT_EQ(rig.reports[0].scope, 0u);
  EXPECT_EQ(rig.reports[0].age_s, 30u);
  EXPECT_EQ(rig.reports[0].attempts, 0u);
  EXPECT_EQ(rig.reports[0].native, std::optional<std::uint32_t>(5));
}

// ---- a session's retirement at the controller, as the host asks it ----

using Signal = base::Broadcast<bool>;

// The driver's unselects as it hears them, and whether every watched scope had retired by then.
class UnselectLog final : public NativeAdmissionSelect {
 public:
  std::vector<std::uint64_t> unselected;
  std::vector<Signal::Receiver> watched;
  bool scopes_retired_first = true;

  base::Result<std::uint64_t, ServiceError> select(const AdmissionBinding&,
                                                   const std::vector<std::uint8_t>&,
                                                   const std::vector<std::uint8_t>&) override {
    return base::fail(ServiceError::message("not asked here"));
  }
  base::Result<void, ServiceError> unselect(const AdmissionBinding&,
                                            std::uint64_t selection) override {
    unselected.push_back(selection);
    for (auto& w : watched) scopes_retired_first = scopes_retired_first && w.borrow();
    return {};
  }
  base::Result<std::vector<v1_gen2_control::RetiredSelection>, ServiceError> enumerate(
      const AdmissionBinding&) override {
    return std::vector<v1_gen2_control::RetiredSelection>{};
  }
};

// An ended session's selections leave the driver as the host retires it: the one its admission
// table entry holds and the one its scope routes under, each unselected once and only after the
// session's scopes retired; the table forgets its entry, and another owner's entry stays.
TEST(SessionScopeRetirement, AnEndedSessionsSelectionsLeaveTheDriverOnceItsScopesRetired) {
  boost::asio::io_context io;
  const auto inline_pool = [](std::function<void()> job) {
    job();
    return true;
  };
  ControllerInputs in;
  in.spawn_blocking = inline_pool;
  auto shared = std::make_shared<Gen2Controller>(std::move(in));
  auto& controller = *shared;
  const auto session = std::make_shared<LockedAccountSession>();
  auto held = std::make_shared<Gen2Scope>(1);
  Signal::Sender held_retired(false);
  controller.register_scope({held, held_retired.subscribe(), session});
  auto driver = std::make_shared<UnselectLog>();
  const auto admission = [&](std::uint64_t selection) {
    return std::make_shared<const ApplicationAdmission>(
        ApplicationAdmission{driver, AdmissionBinding{}, selection});
  };
  const auto entered = [&](std::uint8_t key, std::shared_ptr<const void> owner,
                           std::uint64_t selection) {
    auto& table = controller.application_admissions();
    table.lane.call([&] {
      table.entries[ApplicationDigest{key}] =
          AdmissionTableEntry{"C:\\game.exe", std::move(owner), admission(selection),
                              std::make_shared<std::atomic<bool>>(true)};
    });
  };
  const auto in_table = [&](std::uint8_t key) {
    auto& table = controller.application_admissions();
    return table.lane.call([&] { return table.entries.contains(ApplicationDigest{key}); });
  };
  entered(0x11, session, 7);
  entered(0x33, std::make_shared<int>(0), 9);
  // A scope of the session under another application, routing under a selection of its own.
  auto routed = std::make_shared<Gen2Scope>(2);
  routed->admission = admission(8);
  Signal::Sender routed_retired(false);
  controller.register_scope({routed, routed_retired.subscribe(), session, ApplicationDigest{0x22}});
  driver->watched = {held_retired.subscribe(), routed_retired.subscribe()};

  (void)controller.retire_account_session(session, inline_pool, [&io](auto task) {
    boost::asio::co_spawn(io, std::move(task), boost::asio::detached);
  });
  io.poll();
  EXPECT_TRUE(scope_stopping(*held));
  EXPECT_TRUE(scope_stopping(*routed));
  EXPECT_EQ(driver->unselected, std::vector<std::uint64_t>{});

  held_retired.send(true);
  routed_retired.send(true);
  io.run();
  EXPECT_EQ(driver->unselected, (std::vector<std::uint64_t>{7, 8}));
  EXPECT_TRUE(driver->scopes_retired_first);
  EXPECT_FALSE(in_table(0x11));
  EXPECT_TRUE(in_table(0x33));
  EXPECT_EQ(controller.registered_scope_count(), 0u);
}

// The host's retirement of one session at the controller: only the session's leases still
// active are released, before its scopes are awaited and taken out of the controller's table.
TEST(SessionScopeRetirement, RetiringASessionReleasesItsActiveLeasesAndDropsItsRetiredScopes) {
  boost::asio::io_context io;
  boost::asio::thread_pool pool{2};
  const auto blocking = [&pool](std::function<void()> job) {
    boost::asio::post(pool, std::move(job));
    return true;
  };
  ControllerInputs in;
  in.spawn_blocking = blocking;
  auto shared = std::make_shared<Gen2Controller>(std::move(in));
  auto& controller = *shared;
  auto retiring = std::make_shared<LockedAccountSession>();
  auto other = std::make_shared<LockedAccountSession>();
  base::Broadcast<bool>::Sender retired(false);
  base::Broadcast<bool>::Sender other_retired(false);
  auto scope = std::make_shared<Gen2Scope>(1);
  controller.register_scope({scope, retired.subscribe(), retiring});
  controller.register_scope({std::make_shared<Gen2Scope>(2), other_retired.subscribe(), other});

  std::atomic<int> held{0}, ended{0}, others{0};
  bool scope_retired_at_release = true;
  controller.add_native_lease({retiring, [&]() -> base::Result<void, RetirementFailure> {
                                 ++held;
                                 scope_retired_at_release = retired.borrow();
                                 retired.send(true);
                                 return {};
                               }});
  // A lease whose own task already let it go is not the retirement's to release.
  NativeLeaseEntry let_go{retiring, [&]() -> base::Result<void, RetirementFailure> {
                            ++ended;
                            return {};
                          }};
  let_go.active->store(false);
  controller.add_native_lease(let_go);
  controller.add_native_lease({other, [&]() -> base::Result<void, RetirementFailure> {
                                 ++others;
                                 return {};
                               }});

  auto done = retire_account_session(shared, retiring, blocking, [&io](auto task) {
    boost::asio::co_spawn(io, std::move(task), boost::asio::detached);
  });
  EXPECT_TRUE(scope_stopping(*scope));
  EXPECT_TRUE(retiring->session.stopped);
  io.run();
  pool.join();

  ASSERT_TRUE(done.borrow().has_value());
  EXPECT_TRUE(*done.borrow());
  EXPECT_EQ(held.load(), 1);
  EXPECT_FALSE(scope_retired_at_release);
  EXPECT_EQ(ended.load(), 0);
  EXPECT_EQ(others.load(), 0);
  EXPECT_TRUE(controller.scopes_of_session(retiring).empty());
  EXPECT_EQ(controller.scopes_of_session(other).size(), 1u);
  EXPECT_TRUE(controller.take_native_leases(retiring).empty());
  EXPECT_EQ(controller.take_native_leases(other).size(), 1u);
  // The retirement was one of the controller's tasks, and has ended.
  EXPECT_EQ(controller.summarize_controller_activity(), 1u);  // the other session's scope
}

// The retirement is the session's one stop: the controller starts no wait of its own for the
// scopes, and a stop of the session asked meanwhile ends with the retirement.
TEST(SessionScopeRetirement, TheRetirementIsTheSessionsOneStop) {
  boost::asio::io_context io;
  int controller_jobs = 0;
  ControllerInputs in;
  // The controller's own waits would be jobs of the pool; they are counted and never run.
  in.spawn_blocking = [&controller_jobs](std::function<void()>) {
    ++controller_jobs;
    return true;
  };
  auto shared = std::make_shared<Gen2Controller>(std::move(in));
  auto retiring = std::make_shared<LockedAccountSession>();
  base::Broadcast<bool>::Sender retired(false);
  auto scope = std::make_shared<Gen2Scope>(1);
  shared->register_scope({scope, retired.subscribe(), retiring});
  const auto inline_pool = [](std::function<void()> job) {
    job();
    return true;
  };
  auto done = retire_account_session(shared, retiring, inline_pool, [&io](auto task) {
    boost::asio::co_spawn(io, std::move(task), boost::asio::detached);
  });
  auto stop = shared->stop_account_session(retiring);
  EXPECT_TRUE(scope_stopping(*scope));
  EXPECT_TRUE(retiring->session.stopped);
  EXPECT_EQ(controller_jobs, 0);
  io.poll();
  EXPECT_FALSE(stop.borrow());
  EXPECT_FALSE(done.borrow().has_value());

  retired.send(true);
  io.run();
  EXPECT_TRUE(stop.borrow());
  ASSERT_TRUE(done.borrow().has_value());
  EXPECT_TRUE(*done.borrow());
  EXPECT_EQ(controller_jobs, 0);
  // Once the retirement has ended, a later stop is one of its own.
  (void)shared->stop_account_session(retiring);
  EXPECT_EQ(controller_jobs, 1);
}

}  // namespace
}  // namespace quorvan::v1_client_service
