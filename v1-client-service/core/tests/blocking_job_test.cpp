// A blocking job whose caller must know whether the pool took it: a refusal (or no pool) gives
// no receiver, so the caller can report the start's failure; a job taken gives its value, and
// one taken and then dropped unrun reads as closed.
#include "v1_client_service/blocking_job.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace quorvan::v1_client_service {
namespace {

TEST(TryStartBlocking, TellsARefusedStartFromAJobTakenAndFromOneDropped) {
  using Outcome = base::OneShot<int>::Receiver::Outcome;
  struct Case {
    std::string name;
    base::BlockingSpawner pool;
    bool started;
    Outcome outcome;
  };
  const std::vector<Case> cases{
      {"no pool", nullptr, false, Outcome::closed},
      {"a pool that refuses", [](std::function<void()>) { return false; }, false,
       Outcome::closed},
      {"a pool that runs it", [](std::function<void()> job) { job(); return true; }, true,
       Outcome::value},
      {"a pool that takes it and drops it", [](std::function<void()>) { return true; }, true,
       Outcome::closed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int runs = 0;
    auto receiver = try_start_blocking(c.pool, [&runs] { return ++runs; });
    ASSERT_EQ(receiver.has_value(), c.started);
    if (!receiver) continue;
    std::optional<int> value;
    EXPECT_EQ(receiver->try_take(value), c.outcome);
    EXPECT_EQ(value.has_value(), c.outcome == Outcome::value);
    EXPECT_EQ(value.value_or(1), 1);
  }
}

}  // namespace
}  // namespace quorvan::v1_client_service
