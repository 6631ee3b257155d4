/*
 * Drives an UpdateFlow through plain calls with made-up times and a scripted games check, so no
 * updater, game or real clock is involved. Answers go in through the periodic or manual check,
 * choose_update either installs or queues, and apply_install_result ends the attempt. A queued
 * update moves only when update_flow_frame runs and finds the games closed. The flow and the busy
 * flag are passed by reference through these steps, so each assertion depends on the calls before
 * it.
 */
#include "client_gui/update_flow.hpp"

#include <gtest/gtest.h>

namespace quorvan::client_gui {
namespace {

namespace cc = client_core;
using namespace std::chrono_literals;
using Games = client_core::GamesOpenResult;

// Wraps a version as a successful answer that holds an update. An empty optional is also a
// success, meaning no update, and base::fail is the third form.
cc::UpdateAnswer offer(std::string version) {
  return std::optional<cc::AvailableUpdate>(cc::AvailableUpdate{std::move(version), "", ""});
}

// The actions capture this, so a Harness must stay where it was built; copying it would leave the
// lambdas counting in the old object.
struct Harness {
  Games games = Games::NoneOpen;
  int installs = 0;
  int exits = 0;
  bool busy = false;
  UpdateFlow flow;
  UpdateActions actions{
      [this](bool) { return client_core::GamesOpenCheck{games, games == Games::Open ? "tolvar.exe" : "", {}}; },
      [this](const cc::AvailableUpdate&) {
        // Counts the start and reports success; the outcome arrives separately through
        // apply_install_result.
        ++installs;
        return true;
      },
      [this] { ++exits; }};
};

// Far enough from the clock's zero that t0 - 270s is still a positive time, 9730 s.
const auto t0 = UpdateClock::time_point{} + 10000s;

TEST(UpdateFlow, AReadyUpdateOpensItsWindowOnceAndInstallsThenCloses) {
  Harness h;
  apply_periodic_update_check(h.flow, offer("1.0.12"), t0);
  EXPECT_TRUE(h.flow.update_window_open);
  h.flow.update_window_open = false;  // "Later"
  apply_periodic_update_check(h.flow, offer("1.0.12"), t0 + 300s);
  EXPECT_FALSE(h.flow.update_window_open);  // the same version does not reopen it
  EXPECT_EQ(update_button_label(h.flow.update_mode), "Queue update");

  choose_update(h.flow, h.busy, *h.flow.available_update, h.actions);
  EXPECT_EQ(h.installs, 1);
  EXPECT_TRUE(h.flow.updating && h.busy);
  // The empty braces stand for a result without an error.
  apply_install_result(h.flow, h.busy, {}, h.actions, false);
  EXPECT_FALSE(h.flow.updating || h.busy);
  EXPECT_TRUE(h.flow.relaunch_through_launcher);
  EXPECT_EQ(h.exits, 1);
}

TEST(UpdateFlow, ARunningGameQueuesTheUpdateUntilItCloses) {
  Harness h;
  h.games = Games::Open;
  apply_periodic_update_check(h.flow, offer("1.0.12"), t0);
  choose_update(h.flow, h.busy, *h.flow.available_update, h.actions);
  EXPECT_TRUE(h.flow.update_queued);
  EXPECT_EQ(update_button_label(h.flow.update_mode), "Update after game");
  EXPECT_EQ(h.installs, 0);
  // While queued a periodic result is ignored, even one without an update.
  apply_periodic_update_check(h.flow, std::optional<cc::AvailableUpdate>{}, t0 + 300s);
  EXPECT_TRUE(h.flow.available_update);
  update_flow_frame(h.flow, h.busy, h.actions, false);
  EXPECT_EQ(h.installs, 0);
  h.games = Games::NoneOpen;
  // The games check is asked again on each such frame, so the first one after the game closes
  // starts the install.
  update_flow_frame(h.flow, h.busy, h.actions, false);
  EXPECT_EQ(h.installs, 1);
  EXPECT_FALSE(h.flow.update_queued);

  // An install that succeeds while a game runs queues it again.
  h.games = Games::Open;
  apply_install_result(h.flow, h.busy, {}, h.actions, false);
  EXPECT_TRUE(h.flow.update_queued);
  EXPECT_EQ(h.exits, 0);
}

TEST(UpdateFlow, FailuresAreQuietWhileTheUpdaterStartsThenShown) {
  Harness h;
  const cc::UpdateAnswer starting = base::fail(cc::UpdateError{cc::UpdaterStarting{}});
  apply_periodic_update_check(h.flow, starting, t0);
  EXPECT_FALSE(h.flow.update_error_text);
  // The stamp is set 270 s back, so an interval counted from it ends that much sooner.
  EXPECT_EQ(h.flow.last_update_check, t0 - 270s);
  // The quiet period runs from the first failure: 299 s is still silent, 300 s is not.
  apply_periodic_update_check(h.flow, starting, t0 + 299s);
  EXPECT_FALSE(h.flow.update_error_text);
  apply_periodic_update_check(h.flow, starting, t0 + 300s);
  EXPECT_EQ(h.flow.update_error_text,
            "Quorvan can't check for updates right now. It will try again later.");

  // The manual check: a stopped updater reads as still starting.
  apply_manual_update_check(h.flow, base::fail(cc::UpdateError{cc::UpdaterStopped{}}));
  EXPECT_EQ(h.flow.manual_check_text, "The updater is still starting. Try again shortly.");
  apply_manual_update_check(h.flow, std::optional<cc::AvailableUpdate>{});
  EXPECT_EQ(h.flow.manual_check_text, "No newer update is available for this installation.");
  // The manual checks have cleared the periodic error shown above; their own text lives in a
  // separate field.
  EXPECT_FALSE(h.flow.update_error_text);

  // A failed install shows its text and opens the window again.
  apply_periodic_update_check(h.flow, offer("1.0.12"), t0 + 400s);
  // Closed by hand so that the last assertion can only pass if the failure reopens it.
  h.flow.update_window_open = false;
  choose_update(h.flow, h.busy, *h.flow.available_update, h.actions);
  apply_install_result(h.flow, h.busy, base::fail(cc::UpdateError{cc::UpdaterStopped{}}), h.actions,
                       false);
  EXPECT_EQ(h.flow.update_error_text,
            "Quorvan couldn't start the update. Quit Quorvan and run the latest Quorvan Setup.");
  EXPECT_TRUE(h.flow.update_window_open);
}

}  // namespace
}  // namespace quorvan::client_gui
