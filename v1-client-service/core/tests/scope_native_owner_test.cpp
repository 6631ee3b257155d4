// A scope's native owner runs the steps handed to it one at a time, in the order handed, however
// many threads hand them and whichever pool thread runs them; a pool that refuses drops them.
#include "v1_client_service/scope_native_owner.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace quorvan::v1_client_service {
namespace {

TEST(ScopeNativeOwner, StepsRunAloneAndInOrderOnAPoolOfManyThreads) {
  boost::asio::thread_pool pool(4);
  const base::BlockingSpawner spawn = [&pool](std::function<void()> job) {
    boost::asio::post(pool, std::move(job));
    return true;
  };
  ScopeNativeOwner owner;
  const auto steps = owner.steps(spawn);
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::vector<int> order;  // touched only inside steps: the owner is its only guard
  constexpr int kThreads = 8, kEach = 200;
  std::vector<std::thread> handing;
  for (int t = 0; t < kThreads; ++t) {
    handing.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const int id = t * kEach + i;
        ASSERT_TRUE(steps([&, id] {
          if (running.fetch_add(1) != 0) overlapped = true;
          order.push_back(id);
          running.fetch_sub(1);
        }));
      }
    });
  }
  for (auto& thread : handing) thread.join();
  pool.join();
  EXPECT_FALSE(overlapped.load());
  ASSERT_EQ(order.size(), static_cast<std::size_t>(kThreads * kEach));
  // Each thread's steps ran in the order that thread handed them.
  std::vector<int> last(kThreads, -1);
  for (const int id : order) {
    const int t = id / kEach;
    EXPECT_GT(id, last[t]);
    last[t] = id;
  }
  EXPECT_FALSE(owner.busy());
}

TEST(ScopeNativeOwner, IsBusyWhileAStepRunsOrWaits) {
  std::thread runner;
  const base::BlockingSpawner spawn = [&runner](std::function<void()> job) {
    runner = std::thread(std::move(job));
    return true;
  };
  ScopeNativeOwner owner;
  const auto steps = owner.steps(spawn);
  std::promise<void> go;
  auto released = go.get_future().share();
  bool second_ran = false;
  ASSERT_TRUE(steps([released] { released.wait(); }));
  ASSERT_TRUE(steps([&second_ran] { second_ran = true; }));
  EXPECT_TRUE(owner.busy());
  go.set_value();
  runner.join();  // the one pool thread ran both
  EXPECT_TRUE(second_ran);
  EXPECT_FALSE(owner.busy());
}

TEST(ScopeNativeOwner, ARefusingPoolDropsTheStepAndLeavesTheOwnerFree) {
  ScopeNativeOwner owner;
  auto dropped = std::make_shared<int>(0);
  std::weak_ptr<int> watch = dropped;
  const auto refused = owner.steps([](std::function<void()>) { return false; });
  EXPECT_FALSE(refused([held = std::move(dropped)] { ++*held; }));
  EXPECT_TRUE(watch.expired());  // the step went unrun
  EXPECT_FALSE(owner.busy());
  const auto accepted = owner.steps([](std::function<void()> job) {
    job();
    return true;
  });
  bool ran = false;
  EXPECT_TRUE(accepted([&ran] { ran = true; }));
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace quorvan::v1_client_service
