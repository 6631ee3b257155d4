// The development route's authority guards each blocking step of a run: the revocation (the
// authority revoked, or the route's stop raised or its owner gone) is looked at before the
// step's result on every wake-up, so it wins over a step that has already ended.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

#include "testing/run_coroutine.hpp"
#include "v1_route_authority.hpp"

namespace quorvan::v1_client_service {
namespace {

enum class Stop { standing, raised, owner_gone };

TEST(V1RouteAuthorityWaits, ARevocationWinsOverAStepThatHasAlreadyEnded) {
  struct Case {
    const char* name;
    bool revoked;
    Stop stop;
    bool expect_revoked;
  };
  const Case cases[] = {
      {"authority standing", false, Stop::standing, false},
      {"authority revoked", true, Stop::standing, true},
      {"stop raised", false, Stop::raised, true},
      {"stop's owner gone", false, Stop::owner_gone, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    V1RouteAuthority authority;
    if (c.revoked) revoke_route_authority(authority);
    auto owner = std::make_unique<base::StopFlag::Sender>(false);
    const auto stop = owner->subscribe();
    if (c.stop == Stop::raised) owner->send(true);
    if (c.stop == Stop::owner_gone) owner.reset();
    // The test of revocation at this moment answers without waiting.
    EXPECT_EQ(check_route_authority(authority, stop).ok(), !c.expect_revoked);

    int runs = 0;
    // The step has ended before the wait first looks.
    const BlockingSpawner at_once = [&runs](std::function<void()> job) {
      ++runs;
      job();
      return true;
    };
    auto outcome = quorvan::testing::run_coroutine(
        await_under_authority<int>(at_once, [] { return 42; }, authority, stop));
    EXPECT_EQ(runs, 1);
    if (c.expect_revoked) {
      ASSERT_FALSE(outcome.ok());
      EXPECT_EQ(outcome.error().message, kRouteAuthorityRevoked);
    } else {
      ASSERT_TRUE(outcome.ok()) << outcome.error().message;
      EXPECT_EQ(outcome.value(), std::optional<int>(42));
    }
  }
}

TEST(V1RouteAuthorityWaits, AStepThePoolRefusesEndsWithoutAResult) {
  V1RouteAuthority authority;
  base::StopFlag::Sender owner(false);
  const BlockingSpawner refusing = [](std::function<void()>) { return false; };
  auto outcome = quorvan::testing::run_coroutine(
      await_under_authority<int>(refusing, [] { return 42; }, authority, owner.subscribe()));
  ASSERT_TRUE(outcome.ok()) << outcome.error().message;
  EXPECT_FALSE(outcome.value().has_value());
}

}  // namespace
}  // namespace quorvan::v1_client_service
