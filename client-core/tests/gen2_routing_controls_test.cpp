/*
 * Checks the controller rules behind the routing buttons, stop requests, diagnostic rows and the
 * record of service stops. Tests that need a controller build a fresh one through a shared helper,
 * put it into a state by writing its fields directly, call one of the free functions under test,
 * then compare returned rows or the command left on the worker channel. Times are fixed offsets
 * from a default instant, so deadlines and freshness are tested without waiting.
 */
#include "client_core/routing/gen2_routing_controls.hpp"

#include <gtest/gtest.h>

namespace quorvan::client_core {
namespace {

using namespace std::chrono_literals;
using Phase = ControllerPhase;

// The baseline is signed in, discovers no processes and treats every session as current. Each call
// makes its own command channel, so a command sent in one case can't show up in another.
Gen2Controller controller() {
  Gen2Controller c = new_gen2_controller([](std::set<std::string>) {
    return std::vector<DiscoveredProcess>{};
  }, [](const std::string&) { return true; });
  c.session_current = [](const Gen2ServiceSession&) { return true; };
  c.worker_channel = std::make_shared<Gen2CommandChannel>();
  c.signed_in = true;
  return c;
}

TEST(RoutingControls, EachButtonShowsOnlyWhenTheControllerAllowsIt) {
  AutoRoutingSettings with_games;
  // The bare subscript is enough: it inserts a default entry, which makes these settings
  // non-empty.
  with_games.games["alpha"];
  AutoRoutingSettings paused_empty;
  paused_empty.paused = true;
  const AutoRoutingSettings empty;
  struct Case {
    const char* what;
    std::function<void(Gen2Controller&)> set;
    // Held by reference, so the settings objects must outlive the table; temporaries would dangle.
    const AutoRoutingSettings& settings;
    bool compact;
    // Fields run in the order flag, pause or resume label, stop label. An empty brace pair
    // therefore expects no button at all.
    RoutingControlButtons expected;
  };
  // Routing is active yet the phase is Failed. Unpaused settings then give the flag and no pause
  // label; paused settings drop the flag and offer "Resume routing" instead.
  const auto in_use_elsewhere = [](Gen2Controller& c) {
    c.routing_active = true;
    c.phase = Phase::Failed;
    c.failure = RoutingFailure{"in use", false, 1};
  };
  const Case cases[] = {
      {"routing normally", [](Gen2Controller& c) { c.routing_active = true; }, with_games, false,
       {false, "Pause routing", std::nullopt}},
      {"paused, compact", [](Gen2Controller&) {}, paused_empty, true,
       {false, "Resume optimization", std::nullopt}},
      {"signed in, nothing saved, not paused", [](Gen2Controller&) {}, empty, false, {}},
      {"signed out", [](Gen2Controller& c) { c.signed_in = false; }, with_games, false, {}},
      {"in use on another PC", in_use_elsewhere, with_games, false, {true, std::nullopt, std::nullopt}},
      {"in use on another PC while paused", in_use_elsewhere, paused_empty, false,
       {false, "Resume routing", std::nullopt}},
      {"a stop pending",
       [](Gen2Controller& c) {
         // The phase alone marks a stop as pending here, while the compact case below reaches the
         // same result through stop_confirmed alone.
         c.phase = Phase::Stopping;
       },
       with_games, false, {false, "Pause routing", "Turn routing off now"}},
      {"a stop pending, compact, unconfirmed",
       [](Gen2Controller& c) { c.stop_confirmed = false; }, empty, true,
       {false, std::nullopt, "Stop now"}},
      {"a stop already forced",
       [](Gen2Controller& c) {
         c.phase = Phase::Stopping;
         c.force_stop_requested = true;
       },
       empty, false, {}},
      {"closing",
       [](Gen2Controller& c) {
         c.phase = Phase::Stopping;
         // A close deadline hides the stop label that a Stopping phase would otherwise show.
         c.close_deadline = Gen2Instant{} + 5s;
       },
       empty, false, {}},
  };
  for (const auto& t : cases) {
    auto c = controller();
    t.set(c);
    EXPECT_EQ(routing_control_buttons(c, t.settings, t.compact), t.expected) << t.what;
  }
}

TEST(StopRequests, AForcedStopIsTakenOncePerStopAndNeverDuringACloseOrNormalRouting) {
  auto c = controller();
  c.routing_active = true;
  // With routing active and no stop pending, the call must leave the count at zero.
  force_stop(c);
  EXPECT_EQ(c.force_stop_count, 0u) << "routing runs normally";
  c.routing_active = false;
  c.stop_confirmed = false;
  force_stop(c);
  // The first call set force_stop_requested, so this one is ignored: the count and the nudge both
  // stay at 1.
  force_stop(c);
  EXPECT_EQ(c.force_stop_count, 1u);
  EXPECT_TRUE(c.force_stop_requested);
  EXPECT_EQ(c.worker_channel->read().command.nudge, 1u);
  EXPECT_EQ(c.worker_channel->read().command.stop_deadline, std::nullopt);

  // Pausing while a stop is pending forces it first; resuming never does.
  auto p = controller();
  p.phase = Phase::Stopping;
  AutoRoutingSettings settings;
  press_pause_switch(p, settings);
  EXPECT_TRUE(settings.paused);
  EXPECT_EQ(p.force_stop_count, 1u);
  // Clearing the flag lifts the once-per-stop guard. The count staying at 1 then proves that
  // resuming doesn't force a stop, rather than that the guard blocked it.
  p.force_stop_requested = false;
  press_pause_switch(p, settings);
  EXPECT_FALSE(settings.paused);
  EXPECT_EQ(p.force_stop_count, 1u);

  auto closing = controller();
  closing.stop_confirmed = false;
  request_stop_for_close(closing, Gen2Instant{} + 15s);
  request_stop_for_close(closing, Gen2Instant{} + 30s);
  EXPECT_EQ(closing.close_deadline, Gen2Instant{} + 15s) << "the first deadline stays";
  const auto sent = closing.worker_channel->read().command;
  EXPECT_EQ(sent.stop_deadline, Gen2Instant{} + 15s);
  EXPECT_FALSE(sent.routing_wanted);
  // No route was active, so there was nothing to clear and the command keeps the current revision.
  // The next test covers the opposite case.
  EXPECT_EQ(sent.selection_generation, closing.selection_revision) << "no new revision";
  // The unconfirmed stop would normally allow forcing, but the close deadline already set blocks
  // it.
  force_stop(closing);
  EXPECT_EQ(closing.force_stop_count, 0u);
}

TEST(StopRequests, ACloseWhileRoutingClearsTheRouteWithTheDeadline) {
  auto c = controller();
  c.routing_active = true;
  c.selection.push_back({"alpha", std::nullopt, {}, {}});
  // Taken before the close, because clearing the selection must raise the revision.
  const auto before = c.selection_revision;
  request_stop_for_close(c, Gen2Instant{} + 15s);
  EXPECT_FALSE(c.routing_active);
  EXPECT_EQ(c.phase, Phase::Stopping);
  const auto sent = c.worker_channel->read().command;
  EXPECT_EQ(sent.stop_deadline, Gen2Instant{} + 15s);
  EXPECT_TRUE(sent.games.empty());
  EXPECT_GT(sent.selection_generation, before);
}

TEST(GameDiagnosticRow, ExplainsADirectFallbackBeforeASetupFailure) {
  auto c = controller();
  // Only alpha is in the catalogue, so rows for other slugs fall back to "A game".
  const std::vector<api_types::GameCatalogEntry> catalogue = [] {
    api_types::GameCatalogEntry alpha;
    alpha.slug = "alpha";
    alpha.display_name = "Alpha Quest";
    return std::vector{alpha};
  }();
  api_types::V1Gen2Notice notice;
  // The codes differ only in case. The capitalised one isn't recognised and gets the general
  // wording, with the code still shown in brackets.
  notice.direct_reasons = {{"alpha", "udp_breaker"}, {"beta", "Udp_breaker"}};
  c.setup_failures["alpha"] = {std::string("E12"), "bind", 3, true};
  // Same code and retry flag as alpha, but attempt 4 instead of 3, which changes the ending from
  // retrying to stopped.
  c.setup_failures["gamma"] = {std::string("E12"), "bind", 4, true};
  // Without a code, the row leaves out the stage and attempt number, even though a retry count of
  // 3 is stored below.
  c.setup_failures["delta"] = {std::nullopt, "", 0, false};
  c.retry_counts["delta"] = 3;
  struct Case {
    const char* slug;
    const api_types::V1Gen2Notice* notice;
    std::optional<GameDiagnosticRow> expected;
  };
  const Case cases[] = {
      {"alpha", &notice,
       GameDiagnosticRow{"Alpha Quest direct fallback",
                         "UDP traffic could not be forwarded (udp_breaker)"}},
      {"beta", &notice, GameDiagnosticRow{"A game direct fallback",
                                          "RouteService stopped routing (Udp_breaker)"}},
      {"alpha", nullptr,
       GameDiagnosticRow{"Alpha Quest setup", "code E12 (bind), attempt 3; retrying automatically"}},
      {"gamma", nullptr,
       GameDiagnosticRow{"A game setup", "code E12 (bind), attempt 4; automatic retries stopped"}},
      {"delta", nullptr,
       GameDiagnosticRow{"A game setup",
                         "not set up by the route service (no code reported); automatic retries "
                         "stopped"}},
      {"omega", &notice, std::nullopt},
  };
  for (const auto& t : cases) {
    EXPECT_EQ(game_diagnostic_row(t.slug, catalogue, t.notice, c), t.expected) << t.slug;
  }
}

TEST(RoutingDetailRows, TheNoticeCountsOnlyWhileFreshAndTheStopRowAlwaysComesLast) {
  auto c = controller();
  c.routing_active = true;
  c.phase = Phase::Acknowledged;
  c.selection.push_back({"alpha", std::nullopt, {}, {}});
  c.selection.push_back({"beta", std::nullopt, {}, {}});
  c.setup_failures["beta"] = {std::string("E1"), "open", 1, true};
  Gen2ServiceSession session;
  api_types::V1Gen2Notice notice;
  notice.direct_reasons = {{"alpha", "grant_expired"}};
  session.acknowledgement.notice = notice;
  const Gen2Instant received = Gen2Instant{} + 100s;
  // Freshness is measured from this receipt time: the notice still counts at 2 s and no longer
  // does at 2.5 s.
  c.acknowledgement = KeptAcknowledgement{session, received};
  ASSERT_TRUE(record_service_stop_observation(*c.service_watch, std::string("stopped: 1067"),
                                              received, 1'800'000'000));
  const GameDiagnosticRow stop{"Last observed RouteService stop",
                               "stopped: 1067, observed at 1800000000 (Unix UTC)"};
  const GameDiagnosticRow fallback{"A game direct fallback", "Routing grant expired (grant_expired)"};
  const GameDiagnosticRow setup{"A game setup", "code E1 (open), attempt 1; retrying automatically"};
  EXPECT_EQ(routing_detail_rows(c, {}, received + 2s),
            (std::vector<GameDiagnosticRow>{fallback, setup, stop}));
  EXPECT_EQ(routing_detail_rows(c, {}, received + 2500ms),
            (std::vector<GameDiagnosticRow>{setup, stop}));
  // Age is zero in the next check, so only the session no longer being current can remove the
  // fallback row.
  c.session_current = [](const Gen2ServiceSession&) { return false; };
  EXPECT_EQ(routing_detail_rows(c, {}, received), (std::vector<GameDiagnosticRow>{setup, stop}));
}

TEST(ServiceStopObservation, ARepeatChangesNothingAndAClearedOneKeepsItsRow) {
  ServiceWatch watch;
  const Gen2Instant first = Gen2Instant{} + 10s;
  EXPECT_FALSE(record_service_stop_observation(watch, std::nullopt, first, 5));
  EXPECT_TRUE(record_service_stop_observation(watch, std::string("exit 3"), first, 5));
  // Same text one second later: the call reports no change, and the first time is kept, so the row
  // says 5 and not 6.
  EXPECT_FALSE(record_service_stop_observation(watch, std::string("exit 3"), first + 1s, 6));
  EXPECT_EQ(watch.observed_at, first);
  EXPECT_EQ(watch.stop_text, "exit 3, observed at 5 (Unix UTC)");
  // Clearing counts as a change and resets observed_at, but the text stays so the last stop can
  // still be shown.
  EXPECT_TRUE(record_service_stop_observation(watch, std::nullopt, first + 2s, 7));
  EXPECT_EQ(watch.observed_at, std::nullopt);
  EXPECT_EQ(watch.stop_text, "exit 3, observed at 5 (Unix UTC)");
  // A Unix time of 0 is printed like any other value, not treated as missing.
  EXPECT_TRUE(record_service_stop_observation(watch, std::string("exit 4"), first + 3s, 0));
  EXPECT_EQ(watch.stop_text, "exit 4, observed at 0 (Unix UTC)");
  EXPECT_EQ(watch.observed_at, first + 3s);
}

}  // namespace
}  // namespace quorvan::client_core
