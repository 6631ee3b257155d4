// What the host does to a local session entry on a resume, a logoff and when it lets it go.
#include "routing_accounts.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "v1_client_service/initial_route_plan.hpp"

namespace quorvan::v1_client_service {
namespace {

LocalSessionEntry entry_of(bool active) {
  LocalSessionEntry entry;
  entry.account = std::make_shared<Gen2AccountBackend>();
  entry.account->session = std::make_shared<LockedAccountSession>();
  entry.account->session->session.bearer_credential = "secret";
  entry.account->session->session.set_proof_deadline(std::chrono::steady_clock::now() +
                                                     std::chrono::hours(1));
  entry.activity = std::make_shared<AccountActivity>();
  entry.activity->active = active;
  return entry;
}

// A pool that keeps its jobs unrun.
struct KeptJobs {
  std::vector<std::function<void()>> jobs;
  BlockingSpawner pool() {
    return [this](std::function<void()> job) {
      jobs.push_back(std::move(job));
      return true;
    };
  }
};

TEST(RoutingAccounts, LogoffOnlyAsksTheSessionToStop) {
  auto entry = entry_of(true);
  request_account_session_stop(entry);
  EXPECT_FALSE(entry.activity->active.load());
  // The session itself is only asked, not stopped: its retirement stops it.
  EXPECT_FALSE(entry.account->session->session.stopped);
  EXPECT_TRUE(entry.account->session->session.running->load());
  KeptJobs kept;
  EXPECT_FALSE(start_account_session_check(entry, kept.pool()));
  EXPECT_TRUE(kept.jobs.empty());
}

TEST(RoutingAccounts, ResumeChecksEachActiveSessionOnTheBlockingPool) {
  const std::vector<bool> active = {true, false, true};
  KeptJobs kept;
  std::size_t started = 0;
  for (bool a : active) started += start_account_session_check(entry_of(a), kept.pool()) ? 1 : 0;
  EXPECT_EQ(started, 2u);
  EXPECT_EQ(kept.jobs.size(), 2u);
  auto refuse = [](std::function<void()>) { return false; };
  EXPECT_FALSE(start_account_session_check(entry_of(true), refuse));
  EXPECT_FALSE(start_account_session_check(entry_of(true), {}));
}

// A task handle that counts its aborts.
ControllerTask counted_task(std::shared_ptr<int> aborts) {
  return ControllerTask{{}, [aborts] { ++*aborts; }};
}

struct Released : KeptJobs {
  std::shared_ptr<int> session_aborts = std::make_shared<int>(0);
  std::shared_ptr<LockedAccountSession> session;
  std::shared_ptr<AccountActivity> activity;

  LocalSessionEntry entry(bool with_session_task) {
    auto e = entry_of(true);
    if (with_session_task) e.session_task = counted_task(session_aborts);
    session = e.account->session;
    activity = e.activity;
    return e;
  }
};

TEST(RoutingAccounts, ReleasingAnEntrySwitchesItOffAbortsItsTaskAndStopsItsSession) {
  Released r;
  release_routing_account(r.entry(true), r.pool());
  EXPECT_FALSE(r.activity->active.load());
  EXPECT_EQ(*r.session_aborts, 1);
  // The stop is visible at once; the reset is the pool's job, which takes the lock there.
  auto& session = r.session->session;
  EXPECT_FALSE(session.running->load());
  EXPECT_TRUE(session.stop_signal.borrow());
  ASSERT_EQ(r.jobs.size(), 1u);
  r.jobs.front()();
  EXPECT_TRUE(session.stopped);
  EXPECT_TRUE(session.bearer_credential.empty());
  EXPECT_EQ(account_session_proof_remaining(session).error().message, "account session stopped");
}

TEST(RoutingAccounts, ASessionTaskTakenOutLeavesTheSessionToWhoeverTookIt) {
  Released r;
  release_routing_account(r.entry(false), r.pool());
  EXPECT_FALSE(r.activity->active.load());
  EXPECT_TRUE(r.jobs.empty());
  EXPECT_FALSE(r.session->session.stopped);
  EXPECT_TRUE(r.session->session.running->load());
  EXPECT_FALSE(r.session->session.stop_signal.borrow());
  EXPECT_EQ(r.session->session.bearer_credential, "secret");
}

TEST(RoutingAccounts, AHeldSessionLockDefersTheResetButNotTheStopsVisibility) {
  Released r;
  auto entry = r.entry(true);
  std::unique_lock held(r.session->lock);
  release_routing_account(std::move(entry), r.pool());
  EXPECT_EQ(*r.session_aborts, 1);
  // The session's holders see it stopping while the lock is still held; the reset waits.
  EXPECT_FALSE(r.session->session.running->load());
  EXPECT_TRUE(r.session->session.stop_signal.borrow());
  EXPECT_FALSE(r.session->session.stopped);
  ASSERT_EQ(r.jobs.size(), 1u);
  // The pool's job waits for the holder, then resets the state.
  std::thread pool_thread(r.jobs.front());
  EXPECT_FALSE(r.session->session.stopped);
  held.unlock();
  pool_thread.join();
  std::lock_guard after(r.session->lock);
  EXPECT_TRUE(r.session->session.stopped);
  EXPECT_TRUE(r.session->session.bearer_credential.empty());

  // Without a pool to take the job the state keeps its values.
  Released none;
  auto kept = none.entry(true);
  std::unique_lock busy(none.session->lock);
  release_routing_account(std::move(kept), [](std::function<void()>) { return false; });
  busy.unlock();
  EXPECT_FALSE(none.session->session.stopped);
  EXPECT_EQ(none.session->session.bearer_credential, "secret");
}

}  // namespace
}  // namespace quorvan::v1_client_service
