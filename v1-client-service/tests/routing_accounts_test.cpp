// What a host actor does to its account sessions on a logoff and at its end.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "v1_client_service/routing_accounts.hpp"

namespace quorvan::v1_client_service {
namespace {

RoutingAccountHandles account(bool active) {
  RoutingAccountHandles handles;
  handles.session = std::make_shared<LockedAccountSession>();
  handles.session->session.bearer_credential = "secret";
  handles.activity = std::make_shared<AccountActivity>();
  handles.activity->active = active;
  return handles;
}

TEST(RoutingAccounts, LogoffAsksEverySessionToStop) {
  RoutingAccountTable table;
  table.emplace(AccountRouteKey{{1}, 1}, account(true));
  table.emplace(AccountRouteKey{{2}, 1}, account(false));
  std::vector<StopFlag::Receiver> stops;
  for (auto& [key, a] : table) stops.push_back(a.stop.subscribe());
  request_account_sessions_stop(table);
  for (auto& [key, a] : table) EXPECT_FALSE(a.activity->active.load());
  for (auto& stop : stops) EXPECT_TRUE(stop.borrow());
  // The sessions themselves are only asked, not stopped.
  EXPECT_FALSE(table.begin()->second.session->session.stopped);
  std::vector<std::function<void()>> jobs;
  auto keep = [&](std::function<void()> job) {
    jobs.push_back(std::move(job));
    return true;
  };
  EXPECT_EQ(start_account_session_checks(table, keep), 0u);
  EXPECT_TRUE(jobs.empty());
}

TEST(RoutingAccounts, ResumeChecksEachActiveSessionOnTheBlockingPool) {
  RoutingAccountTable table;
  table.emplace(AccountRouteKey{{1}, 1}, account(true));
  table.emplace(AccountRouteKey{{2}, 1}, account(false));
  table.emplace(AccountRouteKey{{3}, 1}, account(true));
  std::vector<std::function<void()>> jobs;
  auto keep = [&](std::function<void()> job) {
    jobs.push_back(std::move(job));
    return true;
  };
  EXPECT_EQ(start_account_session_checks(table, keep), 2u);
  EXPECT_EQ(jobs.size(), 2u);
  auto refuse = [](std::function<void()>) { return false; };
  EXPECT_EQ(start_account_session_checks(table, refuse), 0u);
}

TEST(RoutingAccounts, StoppingOneEndsItsSession) {
  auto a = account(true);
  auto stop = a.stop.subscribe();
  stop_local_account_session(a);
  EXPECT_FALSE(a.activity->active.load());
  EXPECT_TRUE(stop.borrow());
  EXPECT_TRUE(a.session->session.stopped);
  EXPECT_FALSE(a.session->session.running->load());
  EXPECT_TRUE(a.session->session.bearer_credential.empty());
}

// A task handle that counts its aborts.
ControllerTask counted_task(std::shared_ptr<int> aborts) {
  return ControllerTask{{}, [aborts] { ++*aborts; }};
}

struct Released {
  std::shared_ptr<int> account_aborts = std::make_shared<int>(0);
  std::shared_ptr<int> session_aborts = std::make_shared<int>(0);
  std::shared_ptr<LockedAccountSession> session;
  std::shared_ptr<AccountActivity> activity;
  StopFlag::Receiver stop;
  std::vector<std::function<void()>> jobs;

  RoutingAccountHandles handles(bool with_session_task) {
    auto a = account(true);
    a.account_task = counted_task(account_aborts);
    if (with_session_task) a.session_task = counted_task(session_aborts);
    session = a.session;
    activity = a.activity;
    stop = a.stop.subscribe();
    return a;
  }
  BlockingSpawner pool() {
    return [this](std::function<void()> job) {
      jobs.push_back(std::move(job));
      return true;
    };
  }
};

TEST(RoutingAccounts, ReleasingAnAccountSwitchesItOffAndAbortsItsTasks) {
  Released r;
  release_routing_account(r.handles(true), r.pool());
  EXPECT_FALSE(r.activity->active.load());
  EXPECT_TRUE(r.stop.borrow());
  EXPECT_EQ(*r.account_aborts, 1);
  EXPECT_EQ(*r.session_aborts, 1);
  // The lock was free: the session is reset at once, nothing left for the pool.
  EXPECT_TRUE(r.jobs.empty());
  EXPECT_TRUE(r.session->session.stopped);
  EXPECT_FALSE(r.session->session.running->load());
  EXPECT_TRUE(r.session->session.stop_signal.borrow());
}

TEST(RoutingAccounts, ASessionTaskTakenOutLeavesTheSessionToWhoeverTookIt) {
  Released r;
  release_routing_account(r.handles(false), r.pool());
  EXPECT_FALSE(r.activity->active.load());
  EXPECT_TRUE(r.stop.borrow());
  EXPECT_EQ(*r.account_aborts, 1);
  EXPECT_TRUE(r.jobs.empty());
  EXPECT_FALSE(r.session->session.stopped);
  EXPECT_TRUE(r.session->session.running->load());
  EXPECT_EQ(r.session->session.bearer_credential, "secret");
}

TEST(RoutingAccounts, AHeldSessionLockDefersTheResetUntilItIsLetGo) {
  Released r;
  auto handles = r.handles(true);
  std::unique_lock held(r.session->lock);
  release_routing_account(std::move(handles), r.pool());
  EXPECT_EQ(*r.session_aborts, 1);
  EXPECT_FALSE(r.session->session.stopped);
  ASSERT_EQ(r.jobs.size(), 1u);
  // The pool's job waits for the holder, then resets the state.
  std::thread pool_thread(r.jobs.front());
  EXPECT_FALSE(r.session->session.stopped);
  held.unlock();
  pool_thread.join();
  std::lock_guard after(r.session->lock);
  EXPECT_TRUE(r.session->session.stopped);
  EXPECT_FALSE(r.session->session.running->load());
  EXPECT_TRUE(r.session->session.bearer_credential.empty());

  // Without a pool to take the job the state keeps its values.
  Released none;
  auto kept = none.handles(true);
  std::unique_lock busy(none.session->lock);
  release_routing_account(std::move(kept), [](std::function<void()>) { return false; });
  busy.unlock();
  EXPECT_FALSE(none.session->session.stopped);
  EXPECT_TRUE(none.session->session.running->load());
}

}  // namespace
}  // namespace quorvan::v1_client_service
