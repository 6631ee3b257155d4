/*
 * Checks the legacy route panel at two levels: plain functions that turn inputs into texts,
 * colours and sizes are run against tables of cases, and the widgets are drawn in a real window on
 * a virtual display and read back. The fixture has the window record drawn texts with their
 * rectangle and enabled flag, so a test finds a control by its label and clicks the middle of it.
 * The draw lambdas capture the test's locals by reference: changing a local and drawing another
 * frame moves the panel to a new state, and a click shows up as a change in those locals.
 */
#include "client_gui/views/legacy_route_panel.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

#include <set>

#include "client_core/games/library_operations.hpp"
#include "client_gui/widgets/theme.hpp"
#include "support/client_window.hpp"
#include "support/png_file.hpp"
#include "testing/machine/temporary_machine.hpp"
#include "testing/processes/xvfb_display.hpp"

namespace quorvan::client_gui {
namespace {

namespace cc = client_core;

TEST(GameStatusCard, HeadlineLineAndControl) {
  struct Case {
    GameStatusCardInputs in;
    std::string headline;
    std::optional<std::string> line;
    StatusCardControl control;
    // Whether an error notice is present; its wording is not compared.
    bool notice;
  };
  GameStatusCardInputs base;
  base.game_name = "Tolvar";
  base.routed_game_name = "kestrin";
  // Copies the base and applies one change, so nothing set for one row leaks into the next. The
  // parameter is auto because the lambdas passed in have different types.
  auto with = [&](auto change) {
    GameStatusCardInputs in = base;
    change(in);
    return in;
  };
  // The first rows settle which input wins. Another routed game beats a leftover error: last_error
  // is "x", yet the headline stays Ready and there is no notice. Status 7 shows the notice when
  // last_error is set, and with routing off it takes the control away altogether.
  const Case cases[] = {
      {with([](auto& in) { in.other_game_routed = true; in.status = 3; in.last_error = "x"; }),
       "Ready", "Disconnect kestrin to switch games.", StatusCardControl::connect_disabled, false},
      {with([](auto& in) { in.status = 7; in.last_error = "relay refused"; }), "Needs attention",
       "Connect, then launch Tolvar.", StatusCardControl::connect_disabled, true},
      {with([](auto& in) { in.status = 7; in.routing_off = true; }), "Needs attention",
       "Routing is off in Settings: Tolvar connects directly.", StatusCardControl::none, false},
      {with([](auto& in) { in.this_game_routed = true; in.status = 2; in.routing_off = true; }),
       "Preparing connection...", std::nullopt, StatusCardControl::pause_routing, false},
      {with([](auto& in) {
         // The message is split at its colon: the part before it becomes the headline and the part
         // after it the line.
         in.this_game_routed = true;
         in.status = 3;
         in.connection_message = "Waiting for Tolvar: start the game from its launcher";
       }),
       "Waiting for Tolvar", "start the game from its launcher", StatusCardControl::disconnect,
       false},
      {with([](auto& in) {
         // With no colon there is nothing to split off, so the line falls back to the launch hint.
         in.this_game_routed = true;
         in.status = 3;
         in.connection_message = "Waiting for Tolvar";
       }),
       "Waiting for Tolvar", "Launch Tolvar to start routing.", StatusCardControl::disconnect,
       false},
      {with([](auto& in) {
         // Once the service has reported and the game's executable is known, the launch hint goes
         // and the line is empty.
         in.this_game_routed = true;
         in.status = 3;
         in.service_status_present = true;
         in.process_executable_known = true;
       }),
       "Waiting for Tolvar", std::nullopt, StatusCardControl::disconnect, false},
      {with([](auto& in) { in.this_game_routed = true; in.status = 4; }),
       "Tolvar: capture reported; coverage unknown",
       "Some traffic was reported; other flows and current protection are unknown.",
       StatusCardControl::disconnect, false},
      {with([](auto& in) { in.this_game_routed = true; in.status = 6; }), "Reconnecting Tolvar...",
       std::nullopt, StatusCardControl::disconnect, false},
  };
  for (const Case& c : cases) {
    GameStatusCardView view = game_status_card_view(c.in);
    EXPECT_EQ(view.headline, c.headline);
    // The headline is printed on failure because the rows carry no name of their own.
    EXPECT_EQ(view.line, c.line) << c.headline;
    EXPECT_EQ(view.control, c.control) << c.headline;
    EXPECT_EQ(view.error_notice.has_value(), c.notice) << c.headline;
  }
}

TEST(LegacyConnectRow, ButtonAndStatusFollowTheConnection) {
  using Phase = cc::ConnectionPhase;
  struct Case {
    Phase phase;
    std::optional<std::string> detail;
    // These five flags are in the order used by the rows below, so a row's run of booleans reads
    // as in_flight, pending, ready, known, blocked.
    bool in_flight, pending, ready, known, blocked;
    std::string button;
    bool enabled;
    std::string status;
    std::array<std::uint8_t, 3> colour;
  };
  // The first five rows start from a Connect that can be pressed and flip one flag at a time: a
  // command in flight, not ready, game unknown, blocked. One of them is enough to disable the
  // button. The later rows cover the detail text: Connecting shows it until a command is pending,
  // and Reconnecting ignores it.
  const Case cases[] = {
      {Phase::Disconnected, {}, false, false, true, true, false, "Connect", true, "Ready", {154, 168, 186}},
      {Phase::Disconnected, {}, true, false, true, true, false, "Connecting...", false, "Ready", {154, 168, 186}},
      {Phase::Disconnected, {}, false, false, false, true, false, "Connect", false, "Ready", {154, 168, 186}},
      {Phase::Disconnected, {}, false, false, true, false, false, "Connect", false, "Ready", {154, 168, 186}},
      {Phase::Disconnected, {}, false, false, true, true, true, "Connect", false, "Ready", {154, 168, 186}},
      {Phase::Error, {}, false, false, true, true, false, "Connect", true, "Needs attention", {255, 112, 112}},
      {Phase::Connecting, "Finding relays", false, false, true, true, false, "Disconnect", true, "Finding relays", {216, 255, 69}},
      {Phase::Connecting, "Finding relays", true, true, true, true, false, "Disconnect", false, "Connecting...", {216, 255, 69}},
      {Phase::Connected, {}, false, false, true, true, false, "Disconnect", true, "Connected", {128, 232, 156}},
      {Phase::Reconnecting, "ignored", false, false, true, true, false, "Disconnect", true, "Reconnecting...", {216, 255, 69}},
  };
  for (const auto& c : cases) {
    LegacyConnectInputs in;
    in.connection.phase = c.phase;
    in.detail = c.detail;
    in.command_in_flight = c.in_flight;
    in.command_pending = c.pending;
    in.ready = c.ready;
    in.game_known = c.known;
    in.connect_blocked = c.blocked;
    const auto view = legacy_connect_row_view(in);
    EXPECT_EQ(view.button, c.button) << c.status;
    EXPECT_EQ(view.enabled, c.enabled) << c.button << " " << c.status;
    EXPECT_EQ(view.status, c.status);
    EXPECT_EQ(view.colour, c.colour) << c.status;
  }
  // The detail passes the privacy filter first.
  LegacyConnectInputs in;
  in.connection.phase = Phase::Connected;
  in.detail = "Routed for someone@example.com";
  const auto status = legacy_connect_row_view(in).status;
  // The start must survive, so a filter that dropped the whole detail would fail here. What stands
  // in for the address is left open; the next check just requires that the address itself is gone.
  EXPECT_TRUE(status.starts_with("Routed for ")) << status;
  EXPECT_EQ(status.find("someone@example.com"), std::string::npos) << status;
}

TEST(ConnectionCardBlocks, TitleHopsRoundTripAndAddedTime) {
  // The last three rows are the fallback: an unknown code, an empty one and an upper-case one all
  // give Singapore, so the lookup is case-sensitive.
  for (const auto& [code, title] : std::vector<std::pair<std::string, std::string>>{
           {"syd", "To Sydney"}, {"dfw", "To Corwen"}, {"perth", "To Perth"},
           {"lax", "To Los Angeles"}, {"xyz", "To Singapore"}, {"", "To Singapore"},
           {"SYD", "To Singapore"}}) {
    EXPECT_EQ(connection_title(code), title) << code;
  }
  EXPECT_EQ(route_hops_text({}), "Checking relays");
  // The second hop has a zero figure and a false flag and is still listed, since the text depends
  // on the names alone.
  EXPECT_EQ(route_hops_text({{"Sydney", 12, true}, {"Singapore", 0, false}}),
            "Sydney  >  Singapore");
  struct Rtt {
    RouteRttInputs in;
    std::string text;
  };
  // A zero is a real figure and prints as "0 ms"; the dash is for a missing one. With 40 and 55
  // both present the first wins, and 55 is used when the first is absent.
  for (const auto& [in, text] : std::vector<Rtt>{
           {{true, 40, 55}, "\u2014"},  // a design-preview sample never shows a figure
           {{false, 40, 55}, "40 ms"},   // the live figure first
           {{false, std::nullopt, 55}, "55 ms"},
           {{false, 0, std::nullopt}, "0 ms"},
           {{false, std::nullopt, std::nullopt}, "\u2014"}}) {
    EXPECT_EQ(route_rtt_text(in), text);
  }
  EXPECT_EQ(route_delta_text(0), "+0 ms");
  EXPECT_EQ(route_delta_text(17), "+17 ms");
  EXPECT_EQ(route_delta_text(std::nullopt), "\u2014");
}

TEST(ActiveRoutes, CardTextsAndDiagramSizes) {
  cc::ExitGroupView group;
  // Code 0 is the state that shows the count, so the singular and plural wordings are checked
  // under it.
  group.group_state_code = 0;
  group.destinations = 1;
  EXPECT_EQ(exit_card_status_line(group), "1 active route");
  group.destinations = 2;
  EXPECT_EQ(exit_card_status_line(group), "2 active routes");
  group.group_state_code = 3;
  EXPECT_EQ(exit_card_status_line(group), "Unavailable");
  group.error = "exit refused";
  EXPECT_EQ(exit_card_status_line(group), "exit refused");
  // The error is still set from the step above, yet code 2 shows its own text: the error replaces
  // the wording for code 3, not for this one.
  group.group_state_code = 2;
  EXPECT_EQ(exit_card_status_line(group), "Reconnecting");
  EXPECT_EQ(backup_badge_text(0), "Backup ready");
  EXPECT_EQ(backup_badge_text(1), "Backup connecting");
  EXPECT_FALSE(backup_badge_text(2));
  // Going from 1 to 3 adds 164 to the height, which is 82 for each step if the growth is even.
  EXPECT_EQ(route_diagram_height(1), 80);
  EXPECT_EQ(route_diagram_height(3), 244);
  // A narrow and a wide input: 300 gives 260, which is 40 less, while 1000 gives 460, so the
  // column does not keep growing with the space.
  EXPECT_EQ(route_card_column_width(300), 260);
  EXPECT_EQ(route_card_column_width(1000), 460);
}

TEST(RoutePreferencesEdits, ResetAndPinnedConflict) {
  cc::GameSettings settings;
  settings.mode = cc::RouteMode::manual;
  settings.default_region = "syd";
  settings.pinned_exit = "sgp";
  // The same exit is pinned and excluded, which is the contradiction the check reports.
  settings.excluded_exits = {"sgp"};
  settings.standby = false;
  EXPECT_EQ(cc::check_pinned_exit_not_excluded(settings), "The pinned exit is also excluded.");
  cc::reset_game_route_preferences(settings);
  EXPECT_FALSE(cc::check_pinned_exit_not_excluded(settings));
  cc::GameSettings expected;
  // Comparing whole structs means that the reset must bring back the default of each compared
  // field except default_region, not just of the ones set above.
  expected.default_region = "syd";
  EXPECT_EQ(settings, expected);
}

// Opens one window per test and offers the three steps the tests are built from: draw a frame,
// look up a drawn text, click it.
class LegacyRoutePanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_gui::GuiWindowOptions options;
    options.title = "Quorvan";
    options.width = 760;
    options.height = 600;
    options.font_sizes = legacy_route_panel_font_sizes();
    options.font_sizes.push_back(14);
    auto opened = client_gui::GuiWindow::open(options);
    // A fatal failure in SetUp keeps the test body from running, so the bodies can use window_
    // without checking it.
    ASSERT_TRUE(opened) << opened.error().message;
    window_ = std::move(*opened);
    // Both recordings are switched on before the first frame, because drawn() and capture() read
    // what the window kept from drawing.
    window_->record_texts(true);
    window_->capture_frames(true);
  }

  void frame(const std::function<void(client_gui::GuiWindow&)>& draw,
             std::optional<client_gui::SynthesisedInput> input = std::nullopt) {
    // The input is queued before the frame is drawn, so the widgets see it in this very frame.
    if (input) window_->synthesise(*input);
    window_->draw_frame([&](client_gui::GuiWindow& w) {
      theme::bind_window(&w);  // as the client's frame does
      const ImGuiViewport* viewport = ImGui::GetMainViewport();
      // The page fills the viewport, which ties the layout, and with it the reference pictures, to
      // the window size chosen in SetUp.
      ImGui::SetNextWindowPos(viewport->Pos);
      ImGui::SetNextWindowSize(viewport->Size);
      // Background and padding are pushed before Begin, which reads them, and popped after End in
      // reverse order so that ImGui's stacks stay balanced.
      ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4(12 / 255.0F, 15 / 255.0F, 21 / 255.0F, 1));
      ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(28, 24));
      ImGui::Begin("##page", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                          ImGuiWindowFlags_NoSavedSettings);
      draw(w);
      ImGui::End();
      ImGui::PopStyleVar();
      ImGui::PopStyleColor();
    });
  }

  std::optional<client_gui::DrawnText> drawn(std::string_view text, int n = 0) const {
    for (const auto& item : window_->drawn_texts()) {
      // The && stops at a different text, so n counts down on matches alone: n = 0 returns the
      // first match and n = 1 the second.
      if (item.text == text && n-- == 0) return item;
    }
    return std::nullopt;
  }

  void click(const client_gui::DrawnText& item,
             const std::function<void(client_gui::GuiWindow&)>& draw) {
    std::pair<float, float> centre{(item.left + item.right) / 2, (item.top + item.bottom) / 2};
    // ImGui works out hovering, pressing and releasing from the change between frames, so a click
    // takes three: pointer over the item, button down, button up. The rectangle comes from an
    // earlier frame, so draw must lay the item out in the same place.
    frame(draw, client_gui::SynthesisedInput{centre, false, "", false});
    frame(draw, client_gui::SynthesisedInput{centre, true, "", false});
    frame(draw, client_gui::SynthesisedInput{centre, false, "", false});
  }

  test::RgbaImage capture() const {
    const auto& c = window_->last_capture();
    return {static_cast<std::uint32_t>(c.width), static_cast<std::uint32_t>(c.height), c.rgba};
  }

  // Members are destroyed in reverse order, so the window goes before the display it is shown on
  // and the machine around it.
  test::TemporaryMachine machine_;
  test::XvfbDisplay display_;
  std::unique_ptr<client_gui::GuiWindow> window_;
};

TEST_F(LegacyRoutePanelTest, StatusCardAndActiveRoutes) {
  GameStatusCardInputs status;
  status.game_name = "Tolvar";
  status.this_game_routed = true;
  status.status = 4;
  RouteDisplayInputs routes;
  cc::RouteView view;
  cc::ExitGroupView syd;
  syd.location_label = "Sydney";
  syd.hop_chain = "Melbourne \u203A Sydney";
  syd.has_rtt = true;
  syd.rtt_ms = 23;
  syd.destinations = 2;
  syd.standby_code = 0;
  syd.group_state_code = 0;
  // Starts as a copy and changes what should look different: code 1 gives "Connecting", standby 1
  // gives "Backup connecting", and has_rtt is off although the copied 23 is still in rtt_ms.
  cc::ExitGroupView sgp = syd;
  sgp.location_label = "Singapore 2";
  sgp.group_state_code = 1;
  sgp.has_rtt = false;
  sgp.standby_code = 1;
  view.groups = {sgp, syd};
  view.active_destinations = 2;
  view.refused_flows = 1;
  // The panel gets its own copy, so later steps change routes.view and not the local view.
  routes.view = view;
  routes.route_change_notice = "One exit for all servers and Backup route apply the next time you connect.";
  RoutePanelCommand command = RoutePanelCommand::none;
  auto draw = [&](client_gui::GuiWindow& w) {
    RoutePanelCommand a = show_game_status_card(w, status);
    ImGui::Dummy(ImVec2(0, 14));
    RoutePanelCommand b = show_route_display(w, routes);
    // A click spans several frames and the command comes back from one of them. Keeping the last
    // value other than none stops the following frames from wiping it.
    if (a != RoutePanelCommand::none) command = a;
    if (b != RoutePanelCommand::none) command = b;
  };
  frame(draw);
  // ImGui carries some sizes over from the previous frame, so the texts and the picture are taken
  // from a second one.
  frame(draw);
  for (std::string_view text :
       {"Tolvar: capture reported; coverage unknown", "Disconnect", "ACTIVE ROUTES",
        "Find a faster route", "2 active routes", "Sydney exit", "Singapore 2 exit", "Connecting",
        "Backup ready", "Backup connecting", "23 ms", "PC", "You",
        "1 connection blocked because no route was available."}) {
    EXPECT_TRUE(drawn(text)) << text;
  }
  // Taken before the first click, while no pointer has been placed over a button that could change
  // its look.
  EXPECT_LE(test::reference_difference(capture(), "legacy-game-status"), 0.005);
  auto find = drawn("Find a faster route");
  ASSERT_TRUE(find);
  EXPECT_TRUE(find->enabled);
  click(*find, draw);
  EXPECT_EQ(command, RoutePanelCommand::live_route_check);
  routes.check_running = true;
  frame(draw);
  ASSERT_TRUE(drawn("Checking routes..."));
  EXPECT_FALSE(drawn("Checking routes...")->enabled);

  // A single legacy route offers no faster-route check.
  routes.view->single_route = true;
  // check_running is still true here, so the absence of both labels shows that a single route
  // hides the control even during a check.
  frame(draw);
  EXPECT_FALSE(drawn("Checking routes..."));
  EXPECT_FALSE(drawn("Find a faster route"));
}

TEST_F(LegacyRoutePanelTest, PreferencesWithPinnedAndExcludedExitsAndTheEditBar) {
  cc::GameSettings settings;
  settings.mode = cc::RouteMode::manual;
  settings.pinned_exit = "sgp";
  // "sgp" is also the pinned exit, which brings up the conflict message; "fra" gives a chip that
  // can be removed without touching that conflict.
  settings.excluded_exits = {"sgp", "fra"};
  const std::vector<std::string> exits(cc::kBuiltInExitRegions.begin(), cc::kBuiltInExitRegions.end());
  // The edited route has one hop more than the applied one, which makes the bar show "Unsaved
  // changes".
  std::vector<std::string> edited = {"syd-gen2-prod-01", "sgp-gen2-prod-02"};
  std::vector<std::string> applied = {"syd-gen2-prod-01"};
  std::optional<std::string> pending = "sydney";
  bool route_applied = false;
  auto draw = [&](client_gui::GuiWindow& w) {
    show_route_preferences(w, settings, {}, exits);
    ImGui::Dummy(ImVec2(0, 14));
    // The bar receives pointers to the test's locals and writes its results through them, so they
    // must outlive each frame that draws it.
    show_route_edit_bar(w, RouteEditBar{true, &edited, &pending, &applied, &route_applied});
  };
  frame(draw);
  frame(draw);
  for (std::string_view text :
       {"ROUTING", "Preferences", "Fixed route", "Preferred entry", "Automatic",
        "Relays appear here after you connect once.", "Preferred exit", "Only use this exit",
        "Singapore", "Never use these exits", "Frankfurt", "Backup route",
        "The pinned exit is also excluded.", "Reset to automatic", "Apply route", "Reset",
        "Unsaved changes"}) {
    EXPECT_TRUE(drawn(text)) << text;
  }
  EXPECT_LE(test::reference_difference(capture(), "legacy-route-preferences"), 0.005);
  // Frankfurt's chip: clicking it includes the exit again.
  auto frankfurt = drawn("Frankfurt");
  ASSERT_TRUE(frankfurt);
  click(*frankfurt, draw);
  EXPECT_EQ(settings.excluded_exits, std::vector<std::string>{"sgp"});

  auto apply = drawn("Apply route");
  ASSERT_TRUE(apply);
  EXPECT_TRUE(apply->enabled);
  click(*apply, draw);
  EXPECT_TRUE(route_applied);
  EXPECT_EQ(applied, edited);
  EXPECT_FALSE(pending);
  // No frame is drawn after the click, so the frame in which the button was released must already
  // show the applied state.
  EXPECT_FALSE(drawn("Unsaved changes"));
  EXPECT_FALSE(drawn("Reset")->enabled);

  // A hop without a known city keeps Apply route off while Reset stays available.
  edited.push_back("tok1");
  frame(draw);
  EXPECT_FALSE(drawn("Apply route")->enabled);
  EXPECT_TRUE(drawn("Reset")->enabled);
  EXPECT_TRUE(drawn("Unsaved changes"));
  click(*drawn("Reset"), draw);
  // Reset goes back to the last applied route: the three hops become the two that Apply route
  // stored earlier, not the single one the test began with.
  EXPECT_EQ(edited, applied);
  EXPECT_FALSE(drawn("Unsaved changes"));

  auto reset = drawn("Reset to automatic");
  ASSERT_TRUE(reset);
  click(*reset, draw);
  EXPECT_EQ(settings.mode, cc::RouteMode::automatic);
  // standby is checked along with the mode, because the reset covers the backup route too.
  EXPECT_TRUE(settings.standby);
  // The route selection is one choice of two: the other mode is a click away.
  auto manual = drawn("Manual");
  ASSERT_TRUE(manual);
  click(*manual, draw);
  EXPECT_EQ(settings.mode, cc::RouteMode::manual);
}

}  // namespace
}  // namespace quorvan::client_gui
