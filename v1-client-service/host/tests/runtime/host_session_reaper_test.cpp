#include "host_session_reaper.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <vector>

#include "v1_client_service/gen2_controller.hpp"
#include "v1_client_service/scope_admission.hpp"
#include "v1_client_service/scope_enrollment.hpp"
#include "v1_client_service/scope_session_retirement.hpp"

namespace quorvan::v1_client_service {
namespace {

using Signal = base::Broadcast<bool>;

AccountRouteKey key_of(std::uint8_t n) {
  AccountRouteKey key;
  key.digest[0] = n;
  key.logon_id = n;
  return key;
}

enum class Shape { live, not_live, stopped, not_running };

LocalSessionEntry entry_of(Shape shape) {
  LocalSessionEntry entry;
  entry.account = std::make_shared<Gen2AccountBackend>();
  entry.account->session = std::make_shared<LockedAccountSession>();
  auto& session = entry.account->session->session;
  session.bearer_credential = "bearer";
  entry.activity = std::make_shared<AccountActivity>();
  entry.activity->active = shape != Shape::not_live;
  if (shape == Shape::stopped) session.stopped = true;
  if (shape == Shape::not_running) session.running->store(false);
  return entry;
}

// The host's table with one scope per entry, and the controller's completion jobs, kept unrun.
struct Sweep {
  std::vector<std::function<void()>> jobs;
  // Runs when the controller starts a session stop's completion, before the sweep goes on.
  std::function<void()> on_stop;
  std::vector<ScopeRetirementRecord> reports;
  std::shared_ptr<Gen2Controller> shared = std::make_shared<Gen2Controller>(inputs());
  Gen2Controller& controller = *shared;
  std::shared_ptr<Gen2Host> host = host_of(shared);
  std::vector<std::shared_ptr<Gen2Scope>> scopes;
  std::vector<std::unique_ptr<Signal::Sender>> retired;

  static std::shared_ptr<Gen2Host> host_of(std::shared_ptr<Gen2Controller> controller) {
    Gen2HostInputs in;
    in.controller = std::move(controller);
    return std::make_shared<Gen2Host>(std::move(in));
  }
  ControllerInputs inputs() {
    ControllerInputs in;
    in.report_unretired = [this](const ScopeRetirementRecord& r) { reports.push_back(r); };
    in.spawn_blocking = [this](std::function<void()> job) {
      jobs.push_back(std::move(job));
      if (on_stop) std::exchange(on_stop, {})();
      return true;
    };
    return in;
  }
  std::shared_ptr<Gen2Scope> add(std::uint8_t n, LocalSessionEntry entry) {
    auto scope = std::make_shared<Gen2Scope>(n);
    retired.push_back(std::make_unique<Signal::Sender>(false));
    controller.register_scope({scope, retired.back()->subscribe(), entry.account->session});
    host->sessions().register_account_session_handles(
        {entry.account->session->session.running, entry.account->session});
    host->with_tables([&](auto& accounts, auto& registry) {
      registry.current[key_of(n)] = n;
      accounts.insert_or_assign(key_of(n), std::move(entry));
    });
    scopes.push_back(scope);
    return scope;
  }
  std::shared_ptr<LockedAccountSession> session_of(std::uint8_t n) {
    return host->with_tables([&](auto& accounts, auto&) -> std::shared_ptr<LockedAccountSession> {
      auto found = accounts.find(key_of(n));
      return found == accounts.end() ? nullptr : found->second.account->session;
    });
  }
  bool has(std::uint8_t n) {
    return host->with_tables([&](auto& accounts, auto&) { return accounts.contains(key_of(n)); });
  }
  bool has_selection(std::uint8_t n) {
    return host->with_tables(
        [&](auto&, auto& registry) { return registry.current.contains(key_of(n)); });
  }
};

TEST(LocalSessionSweep, TearsDownEveryEndedEntryAndKeepsTheLiveOne) {
  struct Case {
    Shape shape;
    bool stays;
  };
  const std::vector<Case> cases = {{Shape::live, true},
                                   {Shape::not_live, false},
                                   {Shape::stopped, false},
                                   {Shape::not_running, false}};
  Sweep sweep;
  std::vector<std::shared_ptr<LockedAccountSession>> sessions;
  std::vector<std::shared_ptr<Gen2AccountBackend>> ended;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto n = static_cast<std::uint8_t>(i + 1);
    auto entry = entry_of(cases[i].shape);
    if (!cases[i].stays) ended.push_back(entry.account);
    sweep.add(n, std::move(entry));
    sessions.push_back(sweep.session_of(n));
  }

  // The accounts it took out, whose routers the actor detaches next.
  EXPECT_EQ(reap_local_account_sessions(*sweep.host), ended);

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto n = static_cast<std::uint8_t>(i + 1);
    const bool stays = cases[i].stays;
    EXPECT_EQ(sweep.has(n), stays) << i;
    EXPECT_EQ(sweep.has_selection(n), stays) << i;
    EXPECT_EQ(scope_stopping(*sweep.scopes[i]), !stays) << i;
    auto& session = sessions[i]->session;
    EXPECT_EQ(session.stopped, !stays) << i;
    EXPECT_EQ(session.running->load(), stays) << i;
    EXPECT_EQ(session.bearer_credential.empty(), !stays) << i;
    EXPECT_EQ(session.stop_signal.borrow(), !stays) << i;
  }
  // Only the live session is still registered with the host; one completion per torn-down
  // session was started and not waited for.
  EXPECT_EQ(sweep.host->sessions().size(), 1u);
  EXPECT_EQ(sweep.jobs.size(), 3u);
}

// A logon made of a process session whose only process has ended and been waited for.
std::uint64_t ended_process_logon() {
  const pid_t child = ::fork();
  if (child == 0) {
    ::setsid();
    ::_exit(0);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  return 0x200000000ull | static_cast<std::uint32_t>(child);
}

// A player's earlier logon ended without a logoff told (its pipe client gone with it): its entry
// leaves, and the game its scope held starts for the account's logon that is still there, once
// that scope has retired.
TEST(LocalSessionSweep, AnEntryWhoseLogonEndedIsTornDownAndFreesItsGames) {
  Sweep sweep;
  auto ended = entry_of(Shape::live);
  ended.principal.logon_id = ended_process_logon();
  auto current = entry_of(Shape::live);
  current.principal.logon_id = 0x200000000ull | static_cast<std::uint32_t>(::getsid(0));
  auto held = sweep.add(1, std::move(ended));
  sweep.add(2, std::move(current));
  ApplicationDigest game{};
  game[0] = 7;
  const auto key = enrollment_key(game, 4);
  auto& enrollment = sweep.controller.application_enrollment();
  enrollment.scope_table.emplace(
      key, RegisteredScope{held, sweep.retired[0]->subscribe(), sweep.session_of(1), game});
  auto refused = reserve_application_start(enrollment, game, key);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "application family already enrolled");

  reap_local_account_sessions(*sweep.host);

  EXPECT_FALSE(sweep.has(1));
  EXPECT_TRUE(scope_stopping(*held));
  ASSERT_TRUE(sweep.has(2));
  EXPECT_FALSE(scope_stopping(*sweep.scopes[1]));
  auto retiring = reserve_application_start(enrollment, game, key);
  ASSERT_FALSE(retiring);
  EXPECT_NE(retiring.error().find_in_chain<PreviousOwnerRetiring>(), nullptr);
  sweep.retired[0]->send(true);
  EXPECT_TRUE(reserve_application_start(enrollment, game, key));
}

TEST(LocalSessionSweep, LooksEachKeyUpAgainAfterTheEntryBeforeIt) {
  Sweep sweep;
  sweep.add(1, entry_of(Shape::not_live));
  auto removed_scope = sweep.add(2, entry_of(Shape::not_live));
  sweep.add(3, entry_of(Shape::stopped));
  // Seen stopped when the sweep began, then replaced too: the new sign-in is not torn down.
  sweep.add(4, entry_of(Shape::not_running));
  auto removed = sweep.session_of(2);
  // While the first entry is torn down, another path drops the second and new sign-ins
  // replace the third and the fourth with live sessions.
  auto fresh = entry_of(Shape::live);
  auto fresh_session = fresh.account->session;
  auto fourth = entry_of(Shape::live);
  auto fourth_session = fourth.account->session;
  sweep.on_stop = [&] {
    sweep.host->with_tables([&](auto& accounts, auto&) {
      accounts.erase(key_of(2));
      accounts.insert_or_assign(key_of(3), fresh);
      accounts.insert_or_assign(key_of(4), fourth);
    });
  };

  reap_local_account_sessions(*sweep.host);

  EXPECT_FALSE(sweep.has(1));
  EXPECT_FALSE(sweep.has(2));
  // The skipped entry was not torn down by the sweep.
  EXPECT_FALSE(removed->session.stopped);
  EXPECT_FALSE(scope_stopping(*removed_scope));
  ASSERT_TRUE(sweep.has(3));
  EXPECT_EQ(sweep.session_of(3), fresh_session);
  EXPECT_TRUE(fresh_session->session.running->load());
  ASSERT_TRUE(sweep.has(4));
  EXPECT_EQ(sweep.session_of(4), fourth_session);
  EXPECT_TRUE(fourth_session->session.running->load());
  EXPECT_EQ(sweep.jobs.size(), 1u);
}

// An entry that can start its session's tasks is retired at the controller: its Direct lease is
// released, its scope taken out once retired, and its route refresh task waited for.
TEST(LocalSessionSweep, AnEndedSessionsLeaseIsReleasedAndItsRouteRefreshWaitedFor) {
  Sweep sweep;
  boost::asio::io_context io;
  auto entry = entry_of(Shape::stopped);
  Signal::Sender refresh(false);
  entry.session_task = ControllerTask{refresh.subscribe(), {}};
  entry.start_task = [&io](boost::asio::awaitable<void> task) {
    boost::asio::co_spawn(io, std::move(task), boost::asio::detached);
  };
  sweep.add(1, std::move(entry));
  std::atomic<int> releases{0};
  sweep.controller.add_native_lease({sweep.session_of(1), [&] {
                                       ++releases;
                                       return base::Result<void, RetirementFailure>{};
                                     }});

  reap_local_account_sessions(*sweep.host, [](std::function<void()> job) {
    job();
    return true;
  });
  EXPECT_FALSE(sweep.has(1));
  EXPECT_TRUE(scope_stopping(*sweep.scopes[0]));
  EXPECT_FALSE(sweep.host->route_refreshes_ended(key_of(1)));
  EXPECT_TRUE(sweep.host->route_refreshes_ended(key_of(2)));

  sweep.retired[0]->send(true);
  io.run();
  EXPECT_EQ(releases.load(), 1);
  EXPECT_EQ(sweep.controller.registered_scope_count(), 0u);
  refresh.send(true);
  EXPECT_TRUE(sweep.host->route_refreshes_ended(key_of(1)));
}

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

// An ended session's selections leave the driver during the run: the one its admission table
// entry holds and the one its scope routes under, each unselected once and only after the
// session's scopes retired; the table forgets its entry, and another owner's entry stays.
TEST(LocalSessionSweep, AnEndedSessionsSelectionsLeaveTheDriverOnceItsScopesRetired) {
  Sweep sweep;
  boost::asio::io_context io;
  auto entry = entry_of(Shape::stopped);
  entry.start_task = [&io](boost::asio::awaitable<void> task) {
    boost::asio::co_spawn(io, std::move(task), boost::asio::detached);
  };
  sweep.add(1, std::move(entry));
  const auto session = sweep.session_of(1);
  auto driver = std::make_shared<UnselectLog>();
  const auto admission = [&](std::uint64_t selection) {
    return std::make_shared<const ApplicationAdmission>(
        ApplicationAdmission{driver, AdmissionBinding{}, selection});
  };
  const auto entered = [&](std::uint8_t key, std::shared_ptr<const void> owner,
                           std::uint64_t selection) {
    auto& table = sweep.controller.application_admissions();
    table.lane.call([&] {
      table.entries[ApplicationDigest{key}] = AdmissionTableEntry{
          "C:\\game.exe", std::move(owner), admission(selection),
          std::make_shared<std::atomic<bool>>(true)};
    });
  };
  const auto in_table = [&](std::uint8_t key) {
    auto& table = sweep.controller.application_admissions();
    return table.lane.call([&] { return table.entries.contains(ApplicationDigest{key}); });
  };
  entered(0x11, session, 7);
  entered(0x33, std::make_shared<int>(0), 9);
  // A scope of the session under another application, routing under a selection of its own.
  auto routed = std::make_shared<Gen2Scope>(2);
  routed->admission = admission(8);
  Signal::Sender routed_retired(false);
  sweep.controller.register_scope(
      {routed, routed_retired.subscribe(), session, ApplicationDigest{0x22}});
  driver->watched = {sweep.retired[0]->subscribe(), routed_retired.subscribe()};

  reap_local_account_sessions(*sweep.host, [](std::function<void()> job) {
    job();
    return true;
  });
  io.poll();
  EXPECT_TRUE(scope_stopping(*routed));
  EXPECT_EQ(driver->unselected, std::vector<std::uint64_t>{});

  sweep.retired[0]->send(true);
  routed_retired.send(true);
  io.run();
  EXPECT_EQ(driver->unselected, (std::vector<std::uint64_t>{7, 8}));
  EXPECT_TRUE(driver->scopes_retired_first);
  EXPECT_FALSE(in_table(0x11));
  EXPECT_TRUE(in_table(0x33));
  EXPECT_EQ(sweep.controller.registered_scope_count(), 0u);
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
