/*
 * Checks the sentences for routing blockers: a RouteService blocker is worded by its service
 * state, where stopped and stop_pending share one text and running and unknown another.
 */
#include "client_core/routing/gen2_blockers.hpp"

#include <gtest/gtest.h>

namespace quorvan::client_core {
namespace {

TEST(Gen2BlockerText, RouteServiceStatesShareTheirTexts) {
  using K = Gen2RoutingBlocker::Kind;
  using S = ServiceStateCode;
  auto text = [](S state) { return gen2_blocker_text({K::RouteService, state}); };
  EXPECT_EQ(text(S::stopped), text(S::stop_pending));
  EXPECT_EQ(text(S::stopped),
            "Game routing is off \xE2\x80\x94 your games connect directly. Retrying\xE2\x80\xA6");
  EXPECT_EQ(text(S::running), text(S::unknown));
  EXPECT_EQ(text(S::not_installed),
            "Quorvan isn't fully installed. Run Quorvan setup again to repair it.");
  EXPECT_EQ(text(S::start_pending), "Quorvan is starting. Retrying\xE2\x80\xA6");
  // Busy and SignInEnded are built from the kind alone; the state is left at its default.
  EXPECT_EQ(gen2_blocker_text({K::Busy}), "Quorvan is busy. Retrying\xE2\x80\xA6");
  EXPECT_EQ(gen2_blocker_text({K::SignInEnded}),
            "Your sign-in has ended. Sign out, then sign in again.");
}

}  // namespace
}  // namespace quorvan::client_core
