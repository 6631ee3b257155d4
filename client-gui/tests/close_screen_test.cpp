/*
 * Checks what a player sees while the client closes and while it starts. The wait tests pass
 * made-up times to restore_closing_window and count its commands in a Window, so ten seconds go by
 * without waiting; the wait's start is kept in the controller, so one controller must serve a
 * whole close. Another test draws the close screen on a virtual display and compares its texts and
 * picture. The overlay test runs the startup check on a real runtime and follows the job's state
 * from call to call.
 */
#include "client_gui/close_screen.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "client_gui/busy_screens.hpp"
#include "client_gui/client_app.hpp"
#include "client_gui/gui_runtime.hpp"
#include "client_gui/theme.hpp"
#include "support/client_window.hpp"
#include "testing/temporary_machine.hpp"
#include "testing/xvfb_display.hpp"

namespace quorvan::client_gui {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

struct Window {
  int brought_back = 0;
  std::vector<milliseconds> repaints;
  // Both lambdas capture this, so the Window must outlive the commands. Each call makes a new set,
  // but they all record in the same fields.
  ClosingWindowCommands commands() {
    return {[this] { ++brought_back; }, [this](milliseconds d) { repaints.push_back(d); }};
  }
};

TEST(CloseScreen, ALongWaitBringsTheWindowBackOnceAndAConfirmedStopNever) {
  client_core::Gen2Controller c;
  Window window;
  const auto t0 = client_core::Gen2Clock::now();
  restore_closing_window(c, window.commands(), t0);
  // The first call only starts the count; 9,999 ms is one short of the limit.
  restore_closing_window(c, window.commands(), t0 + milliseconds(9999));
  EXPECT_EQ(window.brought_back, 0);
  // Frames at 10.0 to 10.4 s have all reached the limit, yet only one may bring the window back.
  for (int frame = 0; frame < 5; ++frame) {
    restore_closing_window(c, window.commands(), t0 + seconds(10) + milliseconds(100 * frame));
  }
  EXPECT_EQ(window.brought_back, 1);
  EXPECT_EQ(window.repaints.back(), milliseconds(100));

  // A later close, after a confirmed stop, counts its 10 s afresh.
  c.closing_window_since.reset();
  // This call starts the new count at 60 s, so 65 s is 5 s in and 70 s reaches the limit. Had the
  // start at t0 survived, 60 s would already be past it.
  restore_closing_window(c, window.commands(), t0 + seconds(60));
  restore_closing_window(c, window.commands(), t0 + seconds(65));
  EXPECT_EQ(window.brought_back, 1);
  restore_closing_window(c, window.commands(), t0 + seconds(70));
  EXPECT_EQ(window.brought_back, 2);
}

TEST(CloseScreen, AnUnconfirmedStopBringsTheWindowBackAtOnceButNotTwice) {
  client_core::Gen2Controller c;
  Window window;
  const auto t0 = client_core::Gen2Clock::now();
  restore_closing_window(c, window.commands(), t0);
  restore_closing_window_now(c, window.commands(), t0 + seconds(3));
  EXPECT_EQ(window.brought_back, 1);
  // At 12 s the count begun at t0 has run out too, but the window is already back, so neither call
  // repeats it.
  restore_closing_window_now(c, window.commands(), t0 + seconds(4));
  restore_closing_window(c, window.commands(), t0 + seconds(12));
  EXPECT_EQ(window.brought_back, 1);
}

TEST(CloseScreen, TheUnconfirmedFormHasThreeLinesAndTheNormalTwo) {
  client_core::Gen2Controller c;
  EXPECT_EQ(close_screen_lines(c),
            (std::vector<std::string_view>{
                "Stopping game routing\u2026",
                "Quorvan closes once the route service confirms that routing stopped."}));
  c.stop_unconfirmed_at_close = true;
  EXPECT_EQ(close_screen_lines(c),
            (std::vector<std::string_view>{
                "Routing stop unconfirmed.",
                "Routing may take a moment to switch off, then your games connect directly.",
                "Quorvan closes once the route service confirms that routing stopped."}));
}

TEST(CloseScreen, TheUnconfirmedScreenIsDrawnUnderItsHeading) {
  test::TemporaryMachine machine;
  test::XvfbDisplay display;
  ASSERT_FALSE(display.name().empty());
  auto opened = platform::GuiWindow::open(main_window_options());
  ASSERT_TRUE(opened) << opened.error().message;
  auto& window = **opened;
  // Both recordings are switched on before the frame, as the checks below read what that frame
  // left.
  window.record_texts(true);
  window.capture_frames(true);
  client_core::Gen2Controller c;
  c.stop_unconfirmed_at_close = true;
  window.draw_frame([&](platform::GuiWindow& w) {
    theme::bind_window(&w);
    show_close_screen(c, w, client_core::Gen2Clock::now());
  });
  std::vector<std::string> texts;
  for (const auto& drawn : window.drawn_texts()) texts.push_back(drawn.text);
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "Closing Quorvan", "Routing stop unconfirmed.",
                       "Routing may take a moment to switch off, then your games connect directly.",
                       "Quorvan closes once the route service confirms that routing stopped."}));
  ASSERT_TRUE(c.closing_window_since);  // the screen's logic ran: the 10 s count has begun
  const auto& captured = window.last_capture();
  const test::RgbaImage image{static_cast<std::uint32_t>(captured.width),
                              static_cast<std::uint32_t>(captured.height), captured.rgba};
  EXPECT_LT(test::reference_difference(image, "close-screen"), 0.01);
}

TEST(BusyOverlay, TheStartupCheckRunsOnceAndThenNothingIsDrawnAgain) {
  auto started = GuiRuntime::start();
  ASSERT_TRUE(started.ok()) << started.error().message;
  GuiRuntime& runtime = *started.value();
  StartupCheckJob job;
  int spawned = 0;
  auto record = std::make_shared<StartupRouteCheck>();
  auto spawn = [&]() -> std::optional<AbortHandle> {
    ++spawned;
    return runtime.spawn(startup_route_check_task(record));
  };
  EXPECT_EQ(busy_overlay_text(job, spawn, true, false), "Signing in\u2026");
  EXPECT_EQ(busy_overlay_text(job, spawn, true, true), "Checking routes\u2026");
  EXPECT_EQ(spawned, 1);
  // std::get throws unless the job is Running. The reference holds only until the next
  // busy_overlay_text call, which replaces Running with Done.
  auto& running = std::get<startup_check_job::Running>(job);
  while (!running.task.finished()) std::this_thread::yield();
  EXPECT_EQ(busy_overlay_text(job, spawn, true, true), std::nullopt);
  EXPECT_TRUE(std::holds_alternative<startup_check_job::Done>(job));
  // Done for the rest of the run: not even signing in draws the overlay again.
  EXPECT_EQ(busy_overlay_text(job, spawn, true, true), std::nullopt);
  EXPECT_EQ(spawned, 1);
  std::lock_guard lock(record->mutex);
  ASSERT_TRUE(record->answer);
  // The check itself ended in an error here and the job still became Done, so a failure is not
  // retried.
  EXPECT_EQ(record->answer->error().message, kStartupRouteCheckUnavailable);
}

}  // namespace
}  // namespace quorvan::client_gui
