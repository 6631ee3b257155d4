// What a host actor does to its account sessions on a logoff and at its end.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quorvan::v1_client_service
