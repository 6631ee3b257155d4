/*
 * Tests the text and list helpers of the earlier layout with hand-made service statuses, then
 * drives the saved game card in a real window on a virtual X display. That last test feeds in
 * pointer input, reads back the recorded texts and pixels, and checks the settings both in memory
 * and on disk.
 */
#include "client_gui/views/legacy_layout.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "client_core/routing/region_names.hpp"
#include "client_core/settings/settings_store.hpp"
#include "client_gui/client_app.hpp"
#include "client_gui/widgets/theme.hpp"
#include "testing/machine/temporary_machine.hpp"
#include "testing/processes/xvfb_display.hpp"

namespace quorvan::client_gui {
namespace {

namespace cc = client_core;

// Turns each pair into one exit group whose single path runs through the given relays. An empty
// relay list still makes a group, which is enough for the exit choices.
api_types::V1ServiceStatus route_set(std::vector<std::pair<std::string, std::vector<std::string>>> groups) {
  api_types::V1ServiceStatus status;
  status.route_set.emplace();
  for (auto& [region, relays] : groups) {
    api_types::V1ExitGroupStatus group;
    group.exit_region_id = region;
    group.multipath.emplace();
    api_types::V1PathStatus path;
    path.physical_path = relays;
    group.multipath->paths.push_back(path);
    status.route_set->groups.push_back(group);
  }
  return status;
}

TEST(LegacyRoutePanel, ExitChoicesBeginWithTheBuiltInRegions) {
  const std::vector<std::string> builtin(cc::kBuiltInExitRegions.begin(), cc::kBuiltInExitRegions.end());
  EXPECT_EQ(route_exit_choices(nullptr), builtin);
  // Syd is built in already and tyo comes twice, so only tyo and nrt are added, in order of first
  // appearance rather than sorted.
  const auto status = route_set({{"syd", {}}, {"tyo", {}}, {"nrt", {}}, {"tyo", {}}});
  auto expected = builtin;
  expected.insert(expected.end(), {"tyo", "nrt"});
  EXPECT_EQ(route_exit_choices(&status), expected);
}

TEST(LegacyRoutePanel, SeenRelaysStopAt64AndChoicesKeepLocatedOnesSortedOnce) {
  std::vector<std::string> many;
  // Six names more than the set may hold. The second call shows that a full set stays at 64.
  for (int i = 0; i < 70; ++i) many.push_back("syd" + std::to_string(i) + "-v1");
  const auto status = route_set({{"syd", many}});
  std::set<std::string> seen;
  remember_seen_relays(seen, &status);
  EXPECT_EQ(seen.size(), 64U);
  remember_seen_relays(seen, &status);
  EXPECT_EQ(seen.size(), 64U);

  // The unknown name has no location and is dropped. Perth01 comes from the settings alone, and
  // syd01, both seen and preferred, is listed once.
  std::set<std::string> few{"syd01-v1-owner-01", "zzz-unknown"};
  cc::ClientSettings settings;
  settings.games["a"].preferred_ingress = "perth01-v1-owner-01";
  settings.games["b"].preferred_ingress = "syd01-v1-owner-01";
  EXPECT_EQ(route_relay_choices(few, settings),
            (std::vector<std::string>{"perth01-v1-owner-01", "syd01-v1-owner-01"}));
}

TEST(LegacyRoutePanel, VersionLineAndRowNameLimit) {
  ViewContext context;
  context.version = "1.0.11";
  EXPECT_EQ(version_line_text(context), "v1.0.11");
  context.build_label = "beta";
  EXPECT_EQ(version_line_text(context), "v1.0.11 \u00B7 beta");
  // (right - 190 - (left + 64)) / 7.5, never below 8.
  EXPECT_EQ(library_row_name_limit(0, 704), 60U);
  // (300 - 190 - 64) / 7.5 is about 6, which is raised to 8; the wider row above gives 450 / 7.5 =
  // 60.
  EXPECT_EQ(library_row_name_limit(0, 300), 8U);
}

TEST(LegacyRoutePanel, ALiveCheckOutcomeReachesTheCheckAndNeverTheNotice) {
  ViewState state = new_view_state(std::nullopt);
  // A marker: if the outcome were written to the notice, this text would be replaced.
  state.route_change_notice = "kept";
  api_types::V1ServiceStatus status = route_set({{"syd", {"syd01-v1"}}});
  const auto now = cc::RouteCheckClock::now();
  // A check has to be running before the outcome arrives, or there would be nothing for it to
  // finish.
  ASSERT_TRUE(cc::start_route_check(state.route_check, &status, now));
  settings_saved_notice(state, true, RouteApplyOutcome(std::uint8_t{1}));
  auto text = cc::route_check_text(state.route_check);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->first,
            "Could not check routes. This connection cannot check routes live; reconnect and try "
            "again.");
  EXPECT_EQ(state.route_change_notice, "kept");

  // Drops the first outcome, so the text read next can come only from the second check.
  state.route_check = {};
  ASSERT_TRUE(cc::start_route_check(state.route_check, &status, now));
  settings_saved_notice(state, true, RouteApplyOutcome(std::string("refused at 10.0.0.1")));
  text = cc::route_check_text(state.route_check);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->first.find("10.0.0.1"), std::string::npos) << text->first;
}

TEST(SavedGameCard, RemoveFromMyGamesIsADangerButtonThatForgetsTheGameAndSaves) {
  // Locals are destroyed in reverse order, so the window closes before its display, and the
  // display before the machine.
  test::TemporaryMachine machine;
  test::XvfbDisplay display;
  ASSERT_FALSE(display.name().empty());
  auto opened = client_gui::GuiWindow::open(main_window_options());
  ASSERT_TRUE(opened) << opened.error().message;
  auto& window = **opened;
  // Both must be on before the first frame, since the checks below read the texts and pixels kept
  // from drawing.
  window.record_texts(true);
  window.capture_frames(true);
  const auto folder = machine.root() / "Quorvan";
  std::filesystem::create_directories(folder);
  ViewState state = new_view_state(folder);
  state.settings.auto_routing.routing_enabled = true;
  ASSERT_TRUE(cc::add_saved_game(state.settings.auto_routing, "dota2", 1));
  ViewContext context;  // the first-generation card: no Gen2 routing line
  std::vector<ViewCommand> commands;
  // Draws one frame with the given pointer state. Input goes in before drawing so that the card
  // reacts to it in the same frame.
  auto frame = [&](std::optional<std::pair<float, float>> pointer, bool down) {
    window.synthesise(client_gui::SynthesisedInput{pointer, down, "", false});
    window.draw_frame([&](client_gui::GuiWindow& w) {
      theme::bind_window(&w);
      theme::full_window("##card", theme::kCentralFill, ImVec2(20, 20), theme::WindowLayer::base,
                         [&] { show_saved_game_card(state, context, "dota2", "Dota 2", commands); });
    });
  };
  // Returns a copy, so the button's position can still be used after later frames replace the
  // recorded texts.
  auto remove_button = [&]() -> std::optional<client_gui::DrawnText> {
    for (const auto& drawn : window.drawn_texts()) {
      if (drawn.text == "Remove from My games") return drawn;
    }
    return std::nullopt;
  };
  // The pointer stays outside the window so that hovering cannot change the button's colour. The
  // second frame lets ImGui settle a layout that depends on sizes from the frame before.
  frame(std::pair{-100.0F, -100.0F}, false);
  frame(std::pair{-100.0F, -100.0F}, false);
  auto button = remove_button();
  ASSERT_TRUE(button);
  // Its fill, just inside its left edge at half height, is the danger button's dark red.
  const auto& captured = window.last_capture();
  const int x = static_cast<int>(button->left) + 4;
  const int y = static_cast<int>((button->top + button->bottom) / 2);
  ASSERT_LT(x, captured.width);
  ASSERT_LT(y, captured.height);
  // Pixels are stored row by row, four bytes each. The two checks above keep the index within the
  // picture, and the small tolerance below allows for blending.
  const std::uint8_t* pixel = &captured.rgba[(static_cast<std::size_t>(y) * captured.width + x) * 4];
  EXPECT_NEAR(pixel[0], 40, 6);
  EXPECT_NEAR(pixel[1], 20, 6);
  EXPECT_NEAR(pixel[2], 24, 6);
  // A click forgets the game and saves the settings at once.
  const std::pair centre{(button->left + button->right) / 2, (button->top + button->bottom) / 2};
  // Hover, press, release: an ImGui button acts when the mouse is released over it, so the three
  // steps need separate frames in this order.
  frame(centre, false);
  frame(centre, true);
  frame(centre, false);
  EXPECT_FALSE(state.settings.auto_routing.games.contains("dota2"));
  EXPECT_FALSE(state.settings_error) << *state.settings_error;
  // Checked before loading, because settings without any games would also pass the test for the
  // missing game.
  ASSERT_TRUE(std::filesystem::exists(folder / "client-settings.json"));
  auto saved = cc::load_client_settings(folder);
  EXPECT_FALSE(saved.settings.auto_routing.games.contains("dota2"));
  // One more frame with the pointer away shows that the card stops offering removal once the game
  // is forgotten.
  frame(std::pair{-100.0F, -100.0F}, false);
  EXPECT_FALSE(remove_button());
}

}  // namespace
}  // namespace quorvan::client_gui
