/*
 * Runs the diagnostics page in a real window on a virtual display, with a fixed status as its
 * data. The fixture's frame helper draws the page, click sends a pointer sequence through it, and
 * drawn looks up a text in what was recorded. Page state carries over between frames, including
 * the copy's progress, the measured section heights and the map transfer rows, while context_ and
 * inputs_ are changed by the tests between frames. Copies go to an in-memory list, or to the
 * desktop's clipboard when a flag is set. Because a copy finishes later than its click, tests keep
 * drawing until the state or the page shows the outcome.
 */
#include "client_gui/views/diagnostics_page.hpp"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <mutex>
#include <set>

#include "support/client_window.hpp"
#include "testing/processes/xvfb_display.hpp"

namespace quorvan::client_gui {
namespace {

namespace at = api_types;

// The fixture status: a route set with a ready and a connecting exit, two destinations, both
// ticket clocks, an access renewal and Connect's recoveries.
DiagnosticsContext fixture_context() {
  DiagnosticsContext context;
  context.version = "1.0.11";
  // A fixed present, so ages on the page do not depend on the day the test runs; the last accepted
  // ticket below is 40 s older than this.
  context.now_unix = 1'700'000'100;
  client_core::ServiceStatusSnapshot status;
  status.stage = "traffic_routed";
  status.process_executable = "tolvar.exe";
  status.process_id = 4120;
  status.diagnostics.transport_ready_ms = 412;
  status.diagnostics.first_traffic_ms = 1630;
  status.diagnostics.tcp_flows_opened = 14;
  status.diagnostics.udp_datagrams_sent = 5210;
  at::V1RouteSetStatus set;
  set.affinity = "per_destination";
  set.active_destinations = 2;
  set.location_status = "loaded";
  at::V1ExitGroupStatus syd;
  syd.exit_region_id = "syd";
  syd.exit_id = "syd01";
  syd.exit_relay_id = "syd01-v1-owner-01";
  syd.state = "ready";
  syd.tcp_flows = 3;
  syd.udp_flows = 2;
  syd.destinations = 2;
  at::V1MultipathStatus m;
  at::V1PathStatus primary;
  primary.role = "primary";
  primary.physical_path = {"mel01-a", "syd01-v1-owner-01"};
  primary.rtt_ms = 23.4;
  m.paths = {primary};
  m.standby_state = "ready";
  m.failover_count = 1;
  syd.multipath = m;
  at::V1ExitGroupStatus sgp;
  sgp.exit_region_id = "sgp";
  sgp.exit_id = "sgp02";
  sgp.state = "connecting";
  set.groups = {sgp, syd};
  // The two destinations differ only in ordinal and UDP flow count, so their cards can be told
  // apart by title alone.
  for (std::uint32_t ordinal : {1U, 2U}) {
    at::V1DestinationStatus d;
    d.ordinal = ordinal;
    d.process_epoch = 1;
    d.exit_region_id = "syd";
    d.exit_id = "syd01";
    d.reason = "evidence";
    d.basis = "measured";
    d.confidence = "high";
    // Kept different from the selection range of 18 to 30 below, so the expected text "Estimated
    // 20-35 ms" shows which pair the page used.
    d.estimate_low_ms = 20;
    d.estimate_high_ms = 35;
    d.udp_flows = ordinal;
    d.physical_path = {"mel01-a", "syd01-v1-owner-01"};
    d.destination_fingerprint = "3f9a0c7e12b4d5a6";
    d.selection_basis = "measured";
    d.selection_confidence = "high";
    d.selection_low_ms = 18;
    d.selection_high_ms = 30;
    d.process_id = 4120;
    set.destinations.push_back(d);
  }
  status.route_set = set;
  context.service_status = status;
  AccessDiagnostics access;
  access.app_ticket_time.local_clock_offset_ms = -1500;
  access.app_ticket_time.uncertainty_ms = 300;
  access.app_ticket_time.reference_age_ms = 4000;
  access.app_ticket_time.last_accepted =
      at::V1TicketTimeAccepted{"route_plan", 240, "control_plane", 1'700'000'060};
  // A copy of the app's clock, so both ticket clocks show the same figures.
  access.service_ticket_time = access.app_ticket_time;
  AccessRenewal renewal;
  renewal.attempts = 3;
  renewal.last_outcome = "renewed";
  renewal.scope = "routing";
  renewal.scope_held = true;
  renewal.scope_secs_left = 840;
  access.renewal = renewal;
  access.recoveries_with_fresh_ticket = 1;
  context.access_diagnostics = access;
  return context;
}

// Member order matters: the machine and the display are built before the window and destroyed
// after it, and the list and mutex used by the copy callback are declared before the state that
// holds the callback.
class DiagnosticsPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_gui::GuiWindowOptions options;
    options.title = "Quorvan";
    options.width = 760;  // the window's smallest size
    options.height = 600;
    // The page's font sizes have to be in the options before the window is opened with them.
    options.font_sizes = diagnostics_page_font_sizes();
    auto opened = client_gui::GuiWindow::open(options);
    ASSERT_TRUE(opened) << opened.error().message;
    window_ = std::move(*opened);
    window_->record_texts(true);
    window_->capture_frames(true);
    // Lets the copy ask for a repaint when its state changes, which is what wakes the wait_frame
    // loops in the tests.
    state_.copy.notifier = window_->repaint_request();
  }

  // One frame of the page in a scrolling area of the whole window, scrolled to `scroll`.
  void frame(std::optional<client_gui::SynthesisedInput> input = std::nullopt,
             std::optional<float> scroll = std::nullopt) {
    // Queued before the frame, so that this frame already sees the input.
    if (input) window_->synthesise(*input);
    window_->draw_frame([&](client_gui::GuiWindow& w) {
      const ImGuiViewport* viewport = ImGui::GetMainViewport();
      ImGui::SetNextWindowPos(viewport->Pos);
      ImGui::SetNextWindowSize(viewport->Size);
      ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4(12 / 255.0F, 15 / 255.0F, 21 / 255.0F, 1));
      ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(28, 24));
      ImGui::Begin("##page", nullptr,
                   ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                       ImGuiWindowFlags_NoSavedSettings);
      // ImGui applies a scroll position when the window next begins, so callers draw a second
      // frame before they read the texts at the new place.
      if (scroll) ImGui::SetScrollY(*scroll);
      // Overwritten on each frame, so a test must read the actions before it draws another one.
      actions_ = show_diagnostics_page(state_, w, context_, 0, inputs_,
                                       ClipboardClock::now());
      // ImGui works this out from the content size of the frame before, so it is meaningful only
      // from the second frame on.
      max_scroll_ = ImGui::GetScrollMaxY();
      ImGui::End();
      ImGui::PopStyleVar();
      ImGui::PopStyleColor();
    });
  }

  // Finds the first exact match in the last drawn frame and returns a copy, which stays valid when
  // later frames replace the recording. Nothing is returned for text that was scrolled out and not
  // drawn.
  std::optional<client_gui::DrawnText> drawn(std::string_view text) const {
    for (const auto& item : window_->drawn_texts()) {
      if (item.text == text) return item;
    }
    return std::nullopt;
  }

  // Hover, press, release, one frame each, as a button reacts to the release after a press that
  // began on it. An item from x 100 to 180 and y 40 to 60 is clicked at (140, 50). The result of
  // the click is in actions_ after the third frame.
  void click(const client_gui::DrawnText& item) {
    std::pair<float, float> centre{(item.left + item.right) / 2, (item.top + item.bottom) / 2};
    frame(client_gui::SynthesisedInput{centre, false, "", false});
    frame(client_gui::SynthesisedInput{centre, true, "", false});
    frame(client_gui::SynthesisedInput{centre, false, "", false});
  }

  test::TemporaryMachine machine_;
  test::XvfbDisplay display_;
  std::unique_ptr<client_gui::GuiWindow> window_;
  std::mutex copied_mutex_;
  std::vector<std::string> copied_;
  bool system_clipboard_ = false;  // the copy goes to the desktop's clipboard
  // An empty return means the text was written, a string is the reason it was not. The flag is
  // read when a copy is written, so a test can switch to the desktop's clipboard after the fixture
  // is built. The lock lets the writer run on another thread than the test.
  DiagnosticsPageState state_{[this](std::string_view text) -> std::optional<std::string> {
    if (system_clipboard_) return system_clipboard_writer()(text);
    std::lock_guard lock(copied_mutex_);
    copied_.emplace_back(text);
    return std::nullopt;
  }};
  DiagnosticsContext context_ = fixture_context();
  DiagnosticsPageInputs inputs_;
  DiagnosticsPageActions actions_;
  float max_scroll_ = 0;
};

TEST_F(DiagnosticsPageTest, ShowsItsCardsAndMatchesItsReference) {
  // Two frames, because layout and scroll range depend on sizes measured in the one before.
  frame();
  frame();
  for (std::string_view text :
       {"Diagnostics", "Copy diagnostics", "Reset unused routes", "CONNECTION", "State"}) {
    EXPECT_TRUE(drawn(text)) << text;
  }
  EXPECT_TRUE(drawn("Ready"));
  EXPECT_LE(test::reference_difference(test::RgbaImage{static_cast<std::uint32_t>(
                                                           window_->last_capture().width),
                                                       static_cast<std::uint32_t>(
                                                           window_->last_capture().height),
                                                       window_->last_capture().rgba},
                                       "diagnostics"),
            0.005);

  // Scrolled through, every card is drawn once it is in view; the far ones are not drawn early.
  EXPECT_FALSE(drawn("DESTINATION 2 \u00B7 PROCESS SESSION 1"));
  // A set, because texts that stay in view across scroll steps are drawn repeatedly.
  std::set<std::string> seen;
  // Steps of 300 are half the window's height of 600, so neighbouring views overlap and a card cut
  // off in one is drawn further in the next. The limit is read anew on each pass, since it can
  // change as more cards are measured.
  for (float scroll = 0; scroll <= max_scroll_ + 1; scroll += 300) {
    frame(std::nullopt, scroll);
    frame();
    for (const auto& item : window_->drawn_texts()) seen.insert(item.text);
  }
  for (std::string_view title :
       {"ACCESS AND TICKETS", "ROUTING DECISIONS", "EXIT \u00B7 SINGAPORE 2", "EXIT \u00B7 SYDNEY",
        "DESTINATION 1 \u00B7 PROCESS SESSION 1", "DESTINATION 2 \u00B7 PROCESS SESSION 1",
        "Estimated 20-35 ms from routed traffic timing, high confidence",
        "Pinned to the Sydney exit relay; recovered once on the same exit"}) {
    EXPECT_TRUE(seen.contains(std::string(title))) << title;
  }
  // One height for each section: connection, access, routing decisions, two exits and two
  // destinations.
  EXPECT_EQ(state_.section_heights.size(), 7U);
  EXPECT_TRUE(std::all_of(state_.section_heights.begin(), state_.section_heights.end(),
                          [](float h) { return h > 57; }));
}

// Scrolled through, every card's values start at one x, whatever the length of its own labels,
// so the cards read as one table.
TEST_F(DiagnosticsPageTest, EveryCardsValuesStartAtOneColumn) {
  // The labels come from the same builder as the page, so a new row is covered here without
  // editing a list.
  std::set<std::string> labels;
  for (const auto& section : build_diagnostics_sections(context_, 0)) {
    for (const auto& row : section.rows) labels.insert(row.label);
  }
  std::vector<float> value_lefts;
  frame();
  frame();
  for (float scroll = 0; scroll <= max_scroll_ + 1; scroll += 300) {
    frame(std::nullopt, scroll);
    frame();
    const auto& texts = window_->drawn_texts();
    // Written as i + 1 < size because size() - 1 would wrap round to a huge number on an empty
    // list.
    for (std::size_t i = 0; i + 1 < texts.size(); ++i) {
      const auto& name = texts[i];
      const auto& value = texts[i + 1];
      // Takes a label and the text drawn right after it as a pair only if they share a line and
      // the second lies to the right. A label ending at x 120 with top 300 and a value starting at
      // x 200 with top 300.4 count; a value placed on the next line does not.
      if (labels.contains(name.text) && std::abs(name.top - value.top) < 1 &&
          value.left > name.right) {
        value_lefts.push_back(value.left);
      }
    }
  }
  // Guards against passing with hardly any pairs found, and keeps the iterators below from being
  // dereferenced on an empty list.
  ASSERT_GT(value_lefts.size(), 20U);
  const auto [low, high] = std::minmax_element(value_lefts.begin(), value_lefts.end());
  // Compares the extremes over all scroll positions, so one card with its own column width is
  // enough to fail.
  EXPECT_LT(*high - *low, 1.0F) << "values from x " << *low << " to " << *high;
}

TEST_F(DiagnosticsPageTest, CopiesThePageAndResetsUnusedRoutes) {
  frame();
  auto reset = drawn("Reset unused routes");
  ASSERT_TRUE(reset);
  EXPECT_TRUE(reset->enabled);
  click(*reset);
  // True only for the frame of the release, the last one click drew.
  EXPECT_TRUE(actions_.reset_unused_routes);

  auto copy = drawn("Copy diagnostics");
  ASSERT_TRUE(copy);
  click(*copy);
  // Keeps drawing because the page picks up the finished copy from within a frame. The count of
  // 2000 stops the loop if the copy never succeeds, and the assertion after it then reports the
  // state.
  for (int i = 0; i < 2000 && state_.copy.state != ClipboardCopyState::Copied; ++i) {
    window_->wait_frame([&](client_gui::GuiWindow& w) {
      // Same name as in frame(), so ImGui continues the existing window with its position and
      // size.
      ImGui::Begin("##page");
      show_diagnostics_page(state_, w, context_, 0, inputs_, ClipboardClock::now());
      ImGui::End();
    });
  }
  EXPECT_EQ(state_.copy.state, ClipboardCopyState::Copied);
  std::lock_guard lock(copied_mutex_);
  ASSERT_EQ(copied_.size(), 1U);
  // The clipboard gets the text built from the same context, cards scrolled out of view included.
  EXPECT_EQ(copied_[0], diagnostics_text(context_, 0));
  EXPECT_TRUE(copied_[0].starts_with("Quorvan v1.0.11\n\n[Connection]\nState: Ready\n"));

  // While a request is in flight the button is drawn disabled; in Gen2 form it is not drawn.
  context_.request_in_flight = true;
  frame();
  ASSERT_TRUE(drawn("Reset unused routes"));
  EXPECT_FALSE(drawn("Reset unused routes")->enabled);
  // The request is still marked as in flight here, so the Gen2 form takes precedence: the button
  // goes away and is not merely disabled.
  context_.gen2_status = "Routing Tolvar";
  frame();
  EXPECT_FALSE(drawn("Reset unused routes"));
}

// A copy the desktop's clipboard refuses (a file stands where its folder belongs) says so in
// red under the button, and the button's hover text, with the pointer still on it, does not
// cover the message.
TEST_F(DiagnosticsPageTest, AFailedCopySaysSoAndTheHoverTextLeavesItVisible) {
  // The stream is a temporary, so the file is written and closed by the end of this statement,
  // before the copy is tried.
  std::ofstream(machine_.root() / "desktop") << "not a folder";
  system_clipboard_ = true;
  frame();
  auto copy = drawn("Copy diagnostics");
  ASSERT_TRUE(copy);
  click(*copy);
  // Taken from the button's place before the click, so the pointer stays put in the frames that
  // follow.
  const std::pair<float, float> on_button{(copy->left + copy->right) / 2,
                                          (copy->top + copy->bottom) / 2};
  for (int i = 0; i < 2000 && state_.copy.state == ClipboardCopyState::Copying; ++i) {
    // Asks for a frame every 50 ms, so the loop keeps turning even when nothing else wakes the
    // window.
    window_->repaint_after(std::chrono::milliseconds(50));
    window_->wait_frame([&](client_gui::GuiWindow& w) {
      ImGui::Begin("##page");
      show_diagnostics_page(state_, w, context_, 0, inputs_, ClipboardClock::now());
      ImGui::End();
    });
  }
  // Also catches a loop that used up its 2000 turns while the copy was still going.
  ASSERT_NE(state_.copy.state, ClipboardCopyState::Copying);
  // The pointer rests on the button long past the toolkit's hover delay.
  for (int i = 0; i < 3; ++i) frame(client_gui::SynthesisedInput{on_button, false, "", false});
  // ImGui counts here how many seconds the current item has been hovered. The three frames above
  // make the button that item; setting 5 then skips the real wait, and the next frame decides
  // about the hover text.
  ImGui::GetCurrentContext()->HoveredIdTimer = 5;
  frame(client_gui::SynthesisedInput{on_button, false, "", false});
  const auto message = clipboard_copy_message(state_.copy);
  // Stops the test when there is no message, as the next line dereferences it.
  ASSERT_TRUE(message);
  EXPECT_TRUE(drawn(*message));
  // ImGui's internal name for its first tooltip window. The lookup gives null if none was ever
  // made, and a window made earlier stays in the list, so Active is what tells whether it is shown
  // now.
  const ImGuiWindow* tip = ImGui::FindWindowByName("##Tooltip_00");
  EXPECT_TRUE(tip == nullptr || !tip->Active) << "the hover text covers the message";
  test::keep_screenshot(test::RgbaImage{static_cast<std::uint32_t>(window_->last_capture().width),
                                        static_cast<std::uint32_t>(window_->last_capture().height),
                                        window_->last_capture().rgba},
                        "diagnostics-copy-failed");
}

TEST_F(DiagnosticsPageTest, ATolvarCopyBringsBackTheMapTransferCard) {
  context_.gen2_status = "Routing Tolvar";
  // Together with the saved game below, this is the state in which the card is expected; the last
  // step takes the saved game away again.
  inputs_.data_directory_known = true;
  inputs_.tolvar_saved = true;
  // Rows left from an earlier copy make the card appear at once, and their absence later proves
  // that the new copy replaced them.
  state_.map_transfer_rows = {{"Stale", "row"}};
  frame();
  ASSERT_TRUE(drawn("TOLVAR MAP TRANSFER (LAST COPY)"));
  auto copy = drawn("Copy diagnostics");
  ASSERT_TRUE(copy);
  click(*copy);
  // Waits for the new row to be drawn and not for the copy's state, since the card is refilled
  // from a reply that may come at another moment.
  for (int i = 0; i < 2000 && !drawn("Relay reply"); ++i) {
    window_->wait_frame([&](client_gui::GuiWindow& w) {
      ImGui::Begin("##page");
      show_diagnostics_page(state_, w, context_, 0, inputs_, ClipboardClock::now());
      ImGui::End();
    });
  }
  EXPECT_TRUE(drawn("Relay reply"));
  EXPECT_FALSE(drawn("Stale"));
  // Once its rows are on the page the reply has been consumed, so it cannot be applied a second
  // time.
  EXPECT_FALSE(state_.map_transfer_reply);
  std::lock_guard lock(copied_mutex_);
  ASSERT_EQ(copied_.size(), 1U);
  // The leading line break checks that the heading starts a line of its own in the copied text.
  EXPECT_NE(copied_[0].find("\n[Tolvar map transfer]\nLast map connection stage: Game log "
                            "unavailable\n"),
            std::string::npos)
      << copied_[0];

  // Without the saved game the card goes and a reply would be dropped unread.
  inputs_.tolvar_saved = false;
  frame();
  EXPECT_FALSE(drawn("TOLVAR MAP TRANSFER (LAST COPY)"));
  // The rows are emptied and not just hidden, so the old copy would not reappear if the game were
  // saved again.
  EXPECT_TRUE(state_.map_transfer_rows.empty());
}

}  // namespace
}  // namespace quorvan::client_gui
