#include "v1_client_service/account_session_registry.hpp"

#include <gtest/gtest.h>

namespace quorvan::v1_client_service {
namespace {

using namespace std::chrono_literals;

TEST(SharedDeadlineCell, PendingOnlyStrictlyBeforeItsDeadline) {
  const auto now = MonotonicInstant{} + 100h;
  SharedDeadlineCell cell;
  EXPECT_FALSE(shared_deadline_pending(cell, now));
  cell.deadline = now;
  EXPECT_FALSE(shared_deadline_pending(cell, now));
  cell.deadline = now + 1ns;
  EXPECT_TRUE(shared_deadline_pending(cell, now));
}

AccountSessionHandles handles(bool running) {
  auto session = std::make_shared<LockedAccountSession>();
  session->session.running->store(running);
  return {session->session.running, session};
}

TEST(AccountSessionRegistry, RetiredSessionsAreDroppedOnEveryUse) {
  AccountSessionRegistry registry;
  auto first = handles(true);
  registry.register_account_session_handles(first);
  registry.register_account_session_handles(handles(true));
  registry.register_account_session_handles(handles(true));
  EXPECT_TRUE(registry.any_account_session_running());
  first.running->store(false);
  EXPECT_TRUE(registry.any_account_session_running());
  EXPECT_EQ(registry.size(), 2u);

  AccountSessionRegistry retired;
  for (int i = 0; i < 3; ++i) retired.register_account_session_handles(handles(false));
  retired.register_account_session_handles(handles(true));
  EXPECT_EQ(retired.size(), 1u);

  AccountSessionRegistry all_gone;
  auto only = handles(true);
  all_gone.register_account_session_handles(only);
  only.running->store(false);
  EXPECT_FALSE(all_gone.any_account_session_running());
  EXPECT_EQ(all_gone.size(), 0u);
}

}  // namespace
}  // namespace quorvan::v1_client_service
