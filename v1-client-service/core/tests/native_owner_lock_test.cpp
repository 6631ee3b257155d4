// The native owner lock wakes every waiter it knows of when it is let go, so a redemption that
// found it busy waits for its release instead of trying it again on a timer.
#include "v1_client_service/native_owner_lock.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace quorvan::v1_client_service {
namespace {

TEST(NativeOwnerLock, EveryReleaseWakesTheWaitersThatFoundItBusy) {
  NativeOwnerLock owner;
  auto first = std::make_shared<base::Waker>();
  auto second = std::make_shared<base::Waker>();
  owner.notify_releases(first);
  owner.notify_releases(second);
  owner.lock();
  bool taken_while_held = true;
  std::thread([&] { taken_while_held = owner.try_lock(); }).join();
  EXPECT_FALSE(taken_while_held);
  EXPECT_FALSE(first->take());
  owner.unlock();
  EXPECT_TRUE(first->take());
  EXPECT_TRUE(second->take());
  // Each release wakes again, and a waiter woken by one finds the lock free.
  std::thread([&] {
    std::unique_lock held(owner, std::try_to_lock);
    EXPECT_TRUE(held.owns_lock());
  }).join();
  EXPECT_TRUE(first->take());
}

}  // namespace
}  // namespace quorvan::v1_client_service
