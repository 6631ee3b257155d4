#include "v1_client_service/session_retirement.hpp"

#include <gtest/gtest.h>

#include <future>

namespace quorvan::v1_client_service {
namespace {

using namespace std::chrono_literals;

struct Entry {
  AccountSessionEntry entry;
  std::shared_ptr<std::atomic<int>> ticks = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> periodic_ended = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> watcher_ended = std::make_shared<std::atomic<bool>>(false);

  explicit Entry(bool periodic, bool watcher) {
    entry.session = std::make_shared<LockedAccountSession>();
    entry.session->session.bearer_credential = "bearer";
    entry.session->session.proof_deadline = std::chrono::steady_clock::now() + 1h;
    entry.running = entry.session->session.running;
    if (periodic) {
      entry.periodic_task.emplace([ticks = ticks, ended = periodic_ended](std::stop_token stop) {
        while (!stop.stop_requested()) {
          ++*ticks;
          std::this_thread::sleep_for(1ms);
        }
        *ended = true;
      });
    }
    if (watcher) {
      // Ends by itself once the session's stop signal says stopped; never cancelled.
      entry.watcher_task.emplace(
          [stop = entry.session->session.stop_signal.subscribe(),
           ended = watcher_ended](std::stop_token) mutable {
            while (!stop.borrow()) stop.wait_changed_until(base::Clock::now() + 50ms);
            *ended = true;
          });
    }
  }
};

TEST(SessionRetirement, StopsEverythingAndCollectsBothTasks) {
  Entry e(true, true);
  retire_account_session_entry(e.entry);
  EXPECT_FALSE(e.entry.periodic_task.has_value());
  EXPECT_FALSE(e.entry.watcher_task.has_value());
  EXPECT_TRUE(*e.periodic_ended);
  EXPECT_TRUE(*e.watcher_ended);
  EXPECT_FALSE(e.entry.running->load());
  AccountSession& session = e.entry.session->session;
  EXPECT_TRUE(session.stopped);
  EXPECT_TRUE(session.bearer_credential.empty());
  EXPECT_TRUE(session.stop_signal.borrow());
  EXPECT_EQ(account_session_proof_remaining(session).error().message, "account session stopped");
}

TEST(SessionRetirement, EndedPeriodicTaskAndMissingWatcher) {
  Entry e(false, false);
  e.entry.periodic_task.emplace([](std::stop_token) {});  // has already ended
  retire_account_session_entry(e.entry);
  EXPECT_FALSE(e.entry.periodic_task.has_value());
  EXPECT_TRUE(e.entry.session->session.stopped);
}

TEST(SessionRetirement, RetirementIsVisibleBeforeTheSessionLockIsTaken) {
  Entry e(true, true);
  std::unique_lock held(e.entry.session->lock);
  auto done = std::async(std::launch::async, [&] { retire_account_session_entry(e.entry); });
  // The entry reads retired and the periodic task ends while the session lock is still held.
  auto stop = e.entry.session->session.stop_signal.subscribe();
  while (!stop.borrow()) stop.wait_changed_until(base::Clock::now() + 50ms);
  EXPECT_FALSE(e.entry.running->load());
  while (!*e.periodic_ended) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(e.entry.session->session.stopped);
  EXPECT_EQ(done.wait_for(0ms), std::future_status::timeout);
  held.unlock();
  done.get();
  EXPECT_TRUE(e.entry.session->session.stopped);
  EXPECT_TRUE(*e.watcher_ended);
}

}  // namespace
}  // namespace quorvan::v1_client_service
