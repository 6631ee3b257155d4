#include "client_gui/routing_controls.hpp"

#include <gtest/gtest.h>

#include "client_core/gen2_stop_requests.hpp"

namespace quorvan::client_gui {
namespace {

namespace cc = client_core;
using Phase = cc::ControllerPhase;

cc::AutoRoutingSettings with_games(bool paused, bool saved) {
  cc::AutoRoutingSettings settings;
  settings.paused = paused;
  if (saved) settings.games["cs2"] = cc::SavedGame{};
  return settings;
}

cc::Gen2Controller signed_in() {
  cc::Gen2Controller c;
  c.signed_in = true;
  return c;
}

TEST(RoutingControls, ButtonsFollowTheControllerAndTheSettings) {
  struct Case {
    const char* name;
    cc::Gen2Controller controller;
    cc::AutoRoutingSettings settings;
    RoutingControlButtons regular;
    RoutingControlButtons compact;
  };
  cc::Gen2Controller elsewhere = signed_in();
  elsewhere.routing_active = true;
  elsewhere.phase = Phase::Failed;
  elsewhere.failure = cc::RoutingFailure{"in use", false, 1};
  cc::Gen2Controller elsewhere_transient = elsewhere;
  elsewhere_transient.failure->severity = 0;
  cc::Gen2Controller elsewhere_in_setup = elsewhere;
  elsewhere_in_setup.setup_mode = true;
  cc::Gen2Controller stopping = signed_in();
  stopping.phase = Phase::Stopping;
  cc::Gen2Controller unconfirmed = signed_in();
  unconfirmed.stop_confirmed = false;
  cc::Gen2Controller forced = unconfirmed;
  forced.force_stop_requested = true;
  cc::Gen2Controller closing = stopping;
  closing.close_deadline = cc::Gen2Clock::now();
  cc::Gen2Controller signed_out;
  signed_out.phase = Phase::Stopping;

  const std::vector<Case> cases{
      {"in use elsewhere", elsewhere, with_games(false, true),
       {"Use on this PC", std::nullopt, std::nullopt},
       {"Use on this PC", std::nullopt, std::nullopt}},
      // Paused and not setting up: the pause switch instead of the take-over.
      {"in use elsewhere, paused", elsewhere, with_games(true, true),
       {std::nullopt, "Resume routing", std::nullopt},
       {std::nullopt, "Resume optimization", std::nullopt}},
      {"in use elsewhere during setup", elsewhere_in_setup, with_games(true, true),
       {"Use on this PC", std::nullopt, std::nullopt},
       {"Use on this PC", std::nullopt, std::nullopt}},
      {"a transient failure", elsewhere_transient, with_games(false, true),
       {std::nullopt, "Pause routing", std::nullopt},
       {std::nullopt, "Pause optimization", std::nullopt}},
      {"nothing saved", signed_in(), with_games(false, false), {}, {}},
      {"nothing saved, paused", signed_in(), with_games(true, false),
       {std::nullopt, "Resume routing", std::nullopt},
       {std::nullopt, "Resume optimization", std::nullopt}},
      {"stopping", stopping, with_games(false, true),
       {std::nullopt, "Pause routing", "Turn routing off now"},
       {std::nullopt, "Pause optimization", "Stop now"}},
      {"stop unconfirmed", unconfirmed, with_games(false, false),
       {std::nullopt, std::nullopt, "Turn routing off now"},
       {std::nullopt, std::nullopt, "Stop now"}},
      {"stop already forced", forced, with_games(false, false), {}, {}},
      {"closing", closing, with_games(false, false), {}, {}},
      {"signed out", signed_out, with_games(false, true),
       {std::nullopt, std::nullopt, "Turn routing off now"},
       {std::nullopt, std::nullopt, "Stop now"}},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(routing_control_buttons(test.controller, test.settings, false), test.regular)
        << test.name;
    EXPECT_EQ(routing_control_buttons(test.controller, test.settings, true), test.compact)
        << test.name;
  }
}

TEST(RoutingControls, ForceStopActsOncePerPendingStopAndNeverWhileClosing) {
  cc::Gen2Controller c = signed_in();
  c.worker_channel = std::make_shared<cc::Gen2CommandChannel>();
  c.selection_revision = 7;
  // Routing normally: nothing to force.
  c.routing_active = true;
  c.phase = Phase::Acknowledged;
  cc::force_stop(c);
  EXPECT_EQ(c.force_stop_count, 0U);
  EXPECT_FALSE(c.force_stop_requested);

  c.routing_active = false;
  c.phase = Phase::Stopping;
  cc::force_stop(c);
  cc::force_stop(c);
  EXPECT_EQ(c.force_stop_count, 1U);
  EXPECT_TRUE(c.force_stop_requested);
  const auto sent = c.worker_channel->read().command;
  EXPECT_EQ(sent.nudge, 1U);
  EXPECT_EQ(sent.selection_generation, 7U);  // the revision stays
  EXPECT_FALSE(sent.routing_wanted);
  EXPECT_FALSE(sent.stop_deadline);

  // A later stop can be forced again once the flag was cleared; a close stops it.
  c.force_stop_requested = false;
  c.close_deadline = cc::Gen2Clock::now();
  cc::force_stop(c);
  EXPECT_EQ(c.force_stop_count, 1U);
  c.close_deadline.reset();
  cc::force_stop(c);
  EXPECT_EQ(c.force_stop_count, 2U);
  EXPECT_EQ(c.worker_channel->read().command.nudge, 2U);
}

TEST(RoutingControls, PausingForcesAPendingStopAndResumingNever) {
  cc::Gen2Controller c = signed_in();
  c.phase = Phase::Stopping;
  auto settings = with_games(false, true);
  EXPECT_TRUE(toggle_routing_pause(c, settings));
  EXPECT_TRUE(settings.paused);
  EXPECT_EQ(c.force_stop_count, 1U);

  c.force_stop_requested = false;
  EXPECT_TRUE(toggle_routing_pause(c, settings));
  EXPECT_FALSE(settings.paused);
  EXPECT_EQ(c.force_stop_count, 1U);

  cc::Gen2Controller elsewhere = signed_in();
  take_routing_over(elsewhere);
  EXPECT_TRUE(elsewhere.takeover_requested);
}

}  // namespace
}  // namespace quorvan::client_gui
