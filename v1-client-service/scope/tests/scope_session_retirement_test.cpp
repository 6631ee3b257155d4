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

}  // namespace
}  // namespace quorvan::v1_client_service
