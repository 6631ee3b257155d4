// A driver step on the blocking pool waited for under the scope's and the account's stop signals.
#include "v1_client_service/scope_blocking_step.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace quorvan::v1_client_service {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> wait_for_step(v1_gen2_tcp::BlockingSpawner blocking, std::function<int()> step,
                                    std::shared_ptr<Gen2Scope> scope,
                                    base::StopFlag::Receiver account_stop,
                                    std::optional<base::Result<int, ServiceError>>& out) {
  out = co_await await_blocking_step<int>(blocking, std::move(step), std::move(scope),
                                          std::move(account_stop));
}

struct StepRig {
  asio::io_context io;
  asio::thread_pool pool{1};
  std::shared_ptr<Gen2Scope> scope = std::make_shared<Gen2Scope>(5);
  std::optional<base::StopFlag::Sender> account{std::in_place, false};
  // The step waits until released, so a signal can come while it runs.
  std::shared_ptr<base::OneShot<bool>::Sender> release;
  std::shared_ptr<base::OneShot<bool>::Receiver> released;
  bool pool_takes = true;

  StepRig() {
    auto [sender, receiver] = base::OneShot<bool>::make();
    release = std::make_shared<base::OneShot<bool>::Sender>(std::move(sender));
    released = std::make_shared<base::OneShot<bool>::Receiver>(std::move(receiver));
  }
  ~StepRig() { pool.join(); }

  v1_gen2_tcp::BlockingSpawner blocking() {
    return [this](std::function<void()> job) {
      if (!pool_takes) return false;
      asio::post(pool, std::move(job));
      return true;
    };
  }

  std::optional<base::Result<int, ServiceError>> run(std::function<void(StepRig&)> during) {
    std::optional<base::Result<int, ServiceError>> out;
    auto receiver = released;
    auto account_stop = account->subscribe();
    std::function<int()> step = [receiver]() {
      std::optional<bool> value;
      receiver->wait_until(base::Clock::now() + std::chrono::seconds(20), value);
      return 42;
    };
    asio::co_spawn(io, wait_for_step(blocking(), std::move(step), scope, std::move(account_stop), out),
                   asio::detached);
    asio::post(io, [&] {
      if (during) during(*this);
      release->send(true);
    });
    io.run();
    return out;
  }
};

TEST(ScopeBlockingStep, EveryStopAsksTheScopeToStopAndTheResultIsStillCollected) {
  struct Case {
    std::string name;
    std::function<void(StepRig&)> before;
    std::function<void(StepRig&)> during;
    bool stops;
  };
  const std::vector<Case> cases = {
      {"no stop", nullptr, nullptr, false},
      {"scope stopped before the wait", [](StepRig& r) { request_scope_stop(*r.scope); }, nullptr,
       true},
      {"account stopped during the wait", nullptr, [](StepRig& r) { r.account->send(true); },
       true},
      {"account signal dropped", nullptr, [](StepRig& r) { r.account.reset(); }, true},
      {"account stopped before the wait", [](StepRig& r) { r.account->send(true); }, nullptr,
       true},
  };
  for (const auto& c : cases) {
    StepRig r;
    if (c.before) c.before(r);
    auto result = r.run(c.during);
    ASSERT_TRUE(result.has_value()) << c.name;
    ASSERT_TRUE(result->ok()) << c.name;
    EXPECT_EQ(result->value(), 42) << c.name;
    EXPECT_EQ(scope_stopping(*r.scope), c.stops) << c.name;
    EXPECT_EQ(r.scope->events.count("scope_stop_requested"), c.stops ? 1u : 0u) << c.name;
  }
}

TEST(ScopeBlockingStep, AStepThatEndsWithoutAResultIsAnError) {
  StepRig r;
  r.pool_takes = false;
  auto result = r.run(nullptr);
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error().display(), kBlockingStepEnded);
  EXPECT_FALSE(scope_stopping(*r.scope));
}

}  // namespace
}  // namespace quorvan::v1_client_service
