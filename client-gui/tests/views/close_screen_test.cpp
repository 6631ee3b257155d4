/*
 * Checks what a user sees while the client waits: the closing screen, wrapped labels and the
 * overlay of the startup route check. The closing tests pass explicit times to the restore
 * functions, which keep their state in the Gen2Controller between calls. The drawing tests open a
 * window on a virtual display and read back its recorded texts, item rectangles or pixels. The
 * overlay tests run the check as a task on a GuiRuntime against a local HTTP backend, and the task
 * leaves its answer in a shared record guarded by a mutex. The last test feeds such records to a
 * status slot by hand.
 */
#include "client_gui/views/close_screen.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "api_types/status/service_command.hpp"
#include "client_gui/views/busy_screens.hpp"
#include "client_gui/client_app.hpp"
#include "client_gui/window/gui_runtime.hpp"
#include "client_gui/widgets/theme.hpp"
#include "support/client_window.hpp"
#include "view_widgets.hpp"
#include "testing/fixtures/fixture_backend.hpp"
#include "testing/machine/temporary_machine.hpp"
#include "testing/processes/xvfb_display.hpp"

namespace quorvan::client_gui {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Stands in for the real window: the commands count bring-backs and keep the requested repaint
// delays. They hold a pointer to this object, so it must outlive them.
struct Window {
  int brought_back = 0;
  std::vector<milliseconds> repaints;
  ClosingWindowCommands commands() {
    return {[this] { ++brought_back; }, [this](milliseconds d) { repaints.push_back(d); }};
  }
};

TEST(CloseScreen, ALongWaitBringsTheWindowBackOnceAndAConfirmedStopNever) {
  client_core::Gen2Controller c;
  Window window;
  const auto t0 = client_core::Gen2Clock::now();
  restore_closing_window(c, window.commands(), t0);
  // One millisecond short of the 10 s limit, so the window must still be left alone.
  restore_closing_window(c, window.commands(), t0 + milliseconds(9999));
  EXPECT_EQ(window.brought_back, 0);
  // Five frames from 10.0 s to 10.4 s, all past the limit: the first brings the window back and
  // the other four must not.
  for (int frame = 0; frame < 5; ++frame) {
    restore_closing_window(c, window.commands(), t0 + seconds(10) + milliseconds(100 * frame));
  }
  EXPECT_EQ(window.brought_back, 1);
  // While the wait goes on, a frame asks for the next one in 100 ms; without such a request an
  // idle window might not be drawn again to notice the time.
  EXPECT_EQ(window.repaints.back(), milliseconds(100));

  // A later close, after a confirmed stop, counts its 10 s afresh.
  c.closing_window_since.reset();
  // This call only starts the new count: 65 s is 5 s into it and 70 s reaches the limit. The
  // second bring-back shows that the reset also lifts the once-only rule.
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
  // Comes back at 3 s, without waiting for the 10 s limit.
  restore_closing_window_now(c, window.commands(), t0 + seconds(3));
  EXPECT_EQ(window.brought_back, 1);
  restore_closing_window_now(c, window.commands(), t0 + seconds(4));
  // 12 s is past the ordinary limit, but the early return already used up this close's one
  // bring-back.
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
  // An empty name means the display did not start; ASSERT leaves the test here, before a window is
  // opened on it.
  ASSERT_FALSE(display.name().empty());
  auto opened = client_gui::GuiWindow::open(main_window_options());
  ASSERT_TRUE(opened) << opened.error().message;
  // The first star unwraps the result, the second the owning pointer inside it.
  auto& window = **opened;
  // Both recordings are switched on before the frame is drawn, as the texts and the pixels are
  // read back from it afterwards.
  window.record_texts(true);
  window.capture_frames(true);
  client_core::Gen2Controller c;
  c.stop_unconfirmed_at_close = true;
  window.draw_frame([&](client_gui::GuiWindow& w) {
    // The theme's drawing functions take no window argument, so the window is bound before
    // anything is drawn with them.
    theme::bind_window(&w);
    show_close_screen(c, w, client_core::Gen2Clock::now());
  });
  std::vector<std::string> texts;
  for (const auto& drawn : window.drawn_texts()) texts.push_back(drawn.text);
  // The whole list is compared in drawing order, so an extra, missing or moved line fails as well
  // as a wrong one.
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "Closing Quorvan", "Routing stop unconfirmed.",
                       "Routing may take a moment to switch off, then your games connect directly.",
                       "Quorvan closes once the route service confirms that routing stopped."}));
  ASSERT_TRUE(c.closing_window_since);  // the screen's logic ran: the 10 s count has begun
  const auto& captured = window.last_capture();
  const test::RgbaImage image{static_cast<std::uint32_t>(captured.width),
                              static_cast<std::uint32_t>(captured.height), captured.rgba};
  // Leaves room for small rendering differences, but under 0.01 by the helper's measure.
  EXPECT_LT(test::reference_difference(image, "close-screen"), 0.01);
}

// Draws one long text with each label routine in three places within a single frame and compares
// its right edge with the edge it should wrap at.
TEST(ThemeLabel, AWrappedLabelStaysInsideItsFrameAndItsRowsWrapPosition) {
  test::TemporaryMachine machine;
  test::XvfbDisplay display;
  ASSERT_FALSE(display.name().empty());
  auto opened = client_gui::GuiWindow::open(main_window_options());
  ASSERT_TRUE(opened) << opened.error().message;
  auto& window = **opened;
  const std::string long_text =
      "Quorvan starts in the background when you sign in to Windows, so routing is ready before "
      "your game is; it stays out of the way in the tray.";
  // The window's label routines all wrap by the one rule.
  struct Routine {
    const char* name;
    std::function<void()> draw;
  };
  const Routine routines[] = {
      {"theme label", [&] { theme::label(long_text, 12, theme::kTextSecondary, false, true); }},
      {"widgets label",
       [&] {
         widgets::label(window, client_gui::FontFace::sans, 12, widgets::kSecondaryText, long_text,
                        true);
       }},
  };
  for (const auto& routine : routines) {
    // Where the text ended and where it was allowed to end, both as screen x positions. The values
    // live outside the drawing lambda so they can be checked once the frame is done.
    struct Drawn {
      float right = 0;
      float edge = 0;
    };
    Drawn in_frame, in_row, plain;
    window.draw_frame([&](client_gui::GuiWindow& w) {
      theme::bind_window(&w);
      theme::full_window("##labels", theme::kCentralFill, ImVec2(20, 20), theme::WindowLayer::base,
                         [&] {
                           // A frame 300 points wide with 10-point margins.
                           const float left = ImGui::GetCursorScreenPos().x;
                           theme::begin_frame("##frame", theme::card_frame(), 300);
                           routine.draw();
                           // ImGui reports the rectangle of the last item, so it has to be read
                           // before end_frame or anything else adds another. With left at 20 the
                           // text may reach 20 + 300 - 10 = 310.
                           in_frame = {ImGui::GetItemRectMax().x, left + 300 - 10};
                           theme::end_frame();
                           // A row that holds its text 120 points from its start.
                           const float row = ImGui::GetCursorScreenPos().x;
                           // The wrap position is relative to the ImGui window, while item
                           // rectangles are in screen coordinates; that is why the limit is built
                           // from GetCursorPosX here and from the screen position in the
                           // comparison below.
                           ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 120);
                           routine.draw();
                           in_row = {ImGui::GetItemRectMax().x, row + 120};
                           // Must come before the third draw, which would otherwise still wrap at
                           // the row's 120 points.
                           ImGui::PopTextWrapPos();
                           // Outside both: the window's own content edge.
                           routine.draw();
                           // The content region's maximum is relative to the window, so the
                           // window's position is added to get a screen x.
                           plain = {ImGui::GetItemRectMax().x,
                                    ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x};
                         });
    });
    // The extra point allows for rounding of glyph positions.
    EXPECT_LE(in_frame.right, in_frame.edge + 1) << routine.name;
    // It did wrap near the edge, not far inside.
    EXPECT_GT(in_frame.right, in_frame.edge - 60) << routine.name;
    EXPECT_LE(in_row.right, in_row.edge + 1) << routine.name;
    EXPECT_LE(plain.right, plain.edge + 1) << routine.name;
    // Without this, a routine that wrapped at the frame's width everywhere would pass the other
    // checks.
    EXPECT_GT(plain.right, in_frame.edge) << routine.name;  // the window is wider than the frame
  }
}

// A client context whose route client asks the local command interface at `base`.
SharedContextHandle local_service_context(std::string base) {
  client_core::ClientContext context;
  context.route_client = client_core::new_route_control_context(
      "https://api.example.test/", std::move(base), std::string(64, 'c'), nullptr);
  return std::make_shared<SharedContext>(std::move(context));
}

// Spins without a time limit of its own, so it must only be given tasks that end by themselves.
void wait_finished(const AbortHandle& task) {
  while (!task.finished()) std::this_thread::yield();
}

TEST(BusyOverlay, TheStartupCheckRunsOnceAndThenNothingIsDrawnAgain) {
  auto started = GuiRuntime::start();
  ASSERT_TRUE(started.ok()) << started.error().message;
  GuiRuntime& runtime = *started.value();
  quorvan::testing::FixtureBackend local(quorvan::testing::FixtureScheme::http);
  // Atomic so that the request handler can count while the test reads without a lock.
  std::atomic<int> asked{0};
  local.route("POST", "/v1/command", [&](const quorvan::testing::FixtureRequest& request) {
    ++asked;
    quorvan::testing::FixtureResponse answer;
    answer.status = 200;
    auto command = api_types::read_v1_service_command(request.body);
    // ok() is tested first, because a body that failed to parse has no command to look at.
    const bool status =
        command.ok() && std::holds_alternative<api_types::V1ServiceCommand::Status>(command->value);
    // Only a status command is given revision 9, so finding 9 in the record at the end proves
    // which command was sent.
    answer.body = status ? R"({"state":"idle","physical_path":[],"revision":9})" : "{}";
    return answer;
  });
  auto context = local_service_context("http://127.0.0.1:" + std::to_string(local.port()));
  StartupCheckJob job;
  int spawned = 0;
  auto record = std::make_shared<StartupRouteCheck>();
  // Counts the starts and hands back the task's handle, which the job keeps while it runs.
  auto spawn = [&]() -> std::optional<AbortHandle> {
    ++spawned;
    return runtime.spawn(startup_route_check_task(record, context));
  };
  EXPECT_EQ(busy_overlay_text(job, spawn, true, false), "Signing in\u2026");
  EXPECT_EQ(busy_overlay_text(job, spawn, true, true), "Checking routes\u2026");
  EXPECT_EQ(spawned, 1);
  // std::get throws unless the job is in the Running state, so this also checks that the second
  // call stored the handle.
  wait_finished(std::get<startup_check_job::Running>(job).task);
  // The overlay notices the end of the task when it is next asked for its text: this call finds it
  // finished, moves the job to Done and returns nothing to draw.
  EXPECT_EQ(busy_overlay_text(job, spawn, true, true), std::nullopt);
  EXPECT_TRUE(std::holds_alternative<startup_check_job::Done>(job));
  // Done for the rest of the run: not even signing in draws the overlay again.
  EXPECT_EQ(busy_overlay_text(job, spawn, true, true), std::nullopt);
  EXPECT_EQ(spawned, 1);
  EXPECT_EQ(asked.load(), 1);
  // The task fills in the answer on the runtime, so the record is read under its mutex.
  std::lock_guard lock(record->mutex);
  // Two levels: the optional says whether the check has ended, the result inside it whether it
  // succeeded.
  ASSERT_TRUE(record->answer);
  ASSERT_TRUE(record->answer->ok()) << record->answer->error().message;
  EXPECT_EQ((*record->answer)->revision, 9u);
}

TEST(BusyOverlay, AStartupCheckWithoutAnAnswerEndsWithItsReason) {
  auto started = GuiRuntime::start();
  ASSERT_TRUE(started.ok()) << started.error().message;
  GuiRuntime& runtime = *started.value();
  // A route service that takes the request and never answers: the check's own limit ends it.
  std::mutex hold;
  // Locked before any request can arrive, so the handler blocks until the test lets go. The mutex
  // is declared before the backend and therefore outlives it.
  std::unique_lock holding(hold);
  quorvan::testing::FixtureBackend silent(quorvan::testing::FixtureScheme::http);
  silent.route("POST", "/v1/command", [&](const quorvan::testing::FixtureRequest&) {
    std::lock_guard wait(hold);
    return quorvan::testing::FixtureResponse{};
  });
  auto hanging = std::make_shared<StartupRouteCheck>();
  // The third argument shortens the limit to 200 ms; the second check below leaves it out and uses
  // the default.
  auto timed = runtime.spawn(startup_route_check_task(
      hanging, local_service_context("http://127.0.0.1:" + std::to_string(silent.port())),
      std::chrono::milliseconds(200)));
  // Nothing listens: the command's own failure is the answer.
  auto refused = std::make_shared<StartupRouteCheck>();
  auto closed = runtime.spawn(
      startup_route_check_task(refused, local_service_context("http://127.0.0.1:0")));
  // This wait has to end while the handler is still blocked; unlocking earlier would let a reply
  // race the limit.
  wait_finished(timed);
  wait_finished(closed);
  holding.unlock();
  {
    std::lock_guard lock(hanging->mutex);
    ASSERT_TRUE(hanging->answer);
    ASSERT_FALSE(hanging->answer->ok());
    EXPECT_EQ(hanging->answer->error().message, kStartupRouteCheckTimedOut);
  }
  std::lock_guard lock(refused->mutex);
  ASSERT_TRUE(refused->answer);
  ASSERT_FALSE(refused->answer->ok());
  // Compared with the timeout text to show that a refused connection keeps its own reason and is
  // not reported as a check that ran out of time.
  EXPECT_NE(refused->answer->error().message, kStartupRouteCheckTimedOut);
  EXPECT_FALSE(refused->answer->error().message.empty());
}

TEST(BusyOverlay, TheStartupChecksAnswerIsTakenInOnceAsTheReplyToItsRequest) {
  api_types::V1ServiceStatus served;
  served.state = "idle";
  served.revision = 9;
  // One answer and what should become of a slot that awaits request 5 and already holds revision
  // 3.
  struct Case {
    const char* name;
    std::uint64_t asked_as;  // the check's request; the slot awaits 5
    std::optional<base::Result<api_types::V1ServiceStatus>> answer;
    bool stored;    // a status stands in the slot afterwards
    bool received;  // the reply was accepted
  };
  const std::vector<Case> cases = {
      {"a status for the awaited request", 5, base::Result<api_types::V1ServiceStatus>(served),
       true, true},
      {"a status for a superseded request", 4, base::Result<api_types::V1ServiceStatus>(served),
       true, false},
      {"the failure of the awaited request", 5,
       base::Result<api_types::V1ServiceStatus>(base::fail(std::string("connection refused"))),
       false, true},
      {"no answer yet", 5, std::nullopt, true, false},
  };
  for (const auto& c : cases) {
    // A fresh slot for each case, so an accepted reply cannot leak into the next one.
    RouteStatusSlot slot;
    slot.status_request = 5;
    api_types::V1ServiceStatus earlier;
    earlier.revision = 3;
    slot.status = earlier;
    StartupRouteCheck record;
    record.request = c.asked_as;
    record.answer = c.answer;
    // Reports that an answer was taken out, not that it was accepted: the superseded one gives
    // true although the slot ignores it.
    EXPECT_EQ(take_startup_route_check_answer(record, slot), c.answer.has_value()) << c.name;
    EXPECT_FALSE(record.answer) << c.name;
    EXPECT_EQ(slot.status.has_value(), c.stored) << c.name;
    // The time starts at the clock's zero and is set only when a reply is accepted. A failure of
    // the awaited request counts as accepted, even though it clears the stored status.
    EXPECT_EQ(slot.status_received_at != std::chrono::steady_clock::time_point{}, c.received)
        << c.name;
    if (c.stored) {
      // Request 5 with a status replaces 3 by 9, while request 4 and the missing answer leave 3.
      // Testing received first also keeps the empty optional in the last case from being
      // dereferenced.
      EXPECT_EQ(slot.status->revision, c.received && c.answer->ok() ? 9u : 3u) << c.name;
    }
    // Taken once: a second look finds nothing.
    EXPECT_FALSE(take_startup_route_check_answer(record, slot)) << c.name;
  }
}

}  // namespace
}  // namespace quorvan::client_gui
