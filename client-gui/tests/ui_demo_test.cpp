/*
 * Checks the UI demonstration at three depths: the argument parser and sample generators called
 * directly, the demonstration drawn in a window inside the test process, and the built client run
 * as a child process. A window test turns arguments into options, opens a window and an app from
 * them, draws frames from synthesised input, and then reads the recorded texts, the captured
 * pixels or the app's own state. Those tests share one machine and one virtual display, while the
 * window and app are replaced at each opening. The program tests make a machine and display per
 * test and judge the child by exit status, error output, window titles, picture file and traced
 * connections.
 */
#include "client_gui/ui_demo.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "client_core/games/library_operations.hpp"
#include "platform/processes/window_list.hpp"
#include "support/client_window.hpp"
#include "support/png_file.hpp"
#include "testing/processes/run_program.hpp"
#include "testing/processes/spawned_program.hpp"
#include "testing/machine/temporary_machine.hpp"
#include "testing/processes/xvfb_display.hpp"

namespace quorvan::client_gui {
namespace {

namespace fs = std::filesystem;

// Taken from the build directory macro, so the program tests start the client of this build tree,
// not one found on the search path.
const std::string kProgram = std::string(QUORVAN_BINARY_DIR) + "/client-gui/QuorvanClient";
// Far beyond a start under the sanitizers on a loaded machine; the wait ends with the window.
constexpr auto kStartLimit = std::chrono::seconds(60);

// Takes the list by value so that a braced list, the empty one included, can be written at the
// call.
base::Result<UiDemoOptions> parse(std::vector<std::string> arguments) {
  return parse_ui_demo_options(arguments);
}

// ---- The command line ----------------------------------------------------------------------

TEST(UiDemoOptions, EachBadArgumentHasItsMessage) {
  // The two huge counts sit on either side of the 64-bit limit: 18446744073709551616 is 2^64 and
  // is refused as no number, while 18446744073709551615 still parses and is refused by the 100000
  // bound, with the other message. In the second case "--size 10x10" is accepted first, so the
  // error comes from the trailing option that has no value left.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
      {{"--games"}, "--games needs a value"},
      {{"--size", "10x10", "--screenshot"}, "--screenshot needs a value"},
      {{"--games", "-1"}, "--games needs a number"},
      {{"--games", "1.5"}, "--games needs a number"},
      {{"--games", "+"}, "--games needs a number"},
      {{"--games", ""}, "--games needs a number"},
      {{"--games", "18446744073709551616"}, "--games needs a number"},
      {{"--size", "1280X720"}, "--size needs WIDTHxHEIGHT"},
      {{"--size", "1280"}, "--size needs WIDTHxHEIGHT"},
      {{"--size", "x720"}, "--size needs WIDTHxHEIGHT"},
      {{"--page", "foo"}, "unknown page foo"},
      {{"--state", "bar"}, "unknown state bar"},
      {{"--no-destination"}, "unknown argument --no-destination"},
      {{"--UI-DEMO"}, "unknown argument --UI-DEMO"},
      // Parsing stops at the first error.
      {{"--page", "x", "--state", "y"}, "unknown page x"},
      // Every game is held in memory: a count beyond what the demonstration holds ends it.
      {{"--games", "18446744073709551615"},
       "--games 18446744073709551615 is more sample games than the demonstration holds (at most "
       "100000)"},
  };
  for (const auto& [arguments, message] : cases) {
    // The assertion ends the test at the first case that is accepted, because the next line reads
    // the error, which exists only on failure. Naming the case by its first argument relies on no
    // case being empty.
    auto options = parse(arguments);
    ASSERT_FALSE(options) << arguments.front();
    EXPECT_EQ(options.error().message, message);
  }
}

TEST(UiDemoOptions, ValuesDefaultsAndLaterOccurrences) {
  auto defaults = parse({});
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->games, 512U);
  EXPECT_EQ(defaults->width, 1100.0F);
  EXPECT_EQ(defaults->height, 740.0F);
  EXPECT_EQ(defaults->state, LiveSampleState::routing);
  EXPECT_EQ(defaults->page, DemoPage::library);
  EXPECT_TRUE(defaults->show_destinations);
  EXPECT_FALSE(defaults->screenshot);

  // Repeated options let the later one win: "idle" gives way to "recovering", and "--destinations"
  // to "--no-destinations". An option that takes a value takes the next word whatever it looks
  // like, so "--shot.png" becomes the screenshot path and is not rejected as an unknown argument.
  // "+7" reads as 7, although "+" alone is refused.
  auto options = parse({"--games", "+7", "--size", "1280x720", "--ui-demo", "--state", "idle",
                        "--state", "recovering", "--page", "my-games", "--search", "--page",
                        "--destinations", "--no-destinations", "--manual", "--customer",
                        "--screenshot", "--shot.png"});
  ASSERT_TRUE(options);
  EXPECT_EQ(options->games, 7U);
  EXPECT_EQ(options->width, 1280.0F);
  EXPECT_EQ(options->height, 720.0F);
  EXPECT_EQ(options->state, LiveSampleState::recovering);
  // "--page" after "--search" is the search text, not the page.
  EXPECT_EQ(options->page, DemoPage::my_games);
  EXPECT_EQ(options->search, "--page");
  EXPECT_FALSE(options->show_destinations);
  EXPECT_TRUE(options->manual);
  EXPECT_TRUE(options->customer);
  EXPECT_EQ(options->screenshot, "--shot.png");
  // The reverse order of the pair above: the last word decides, so "--no-destinations" does not
  // stick once given.
  EXPECT_TRUE(parse({"--no-destinations", "--destinations"})->show_destinations);
  EXPECT_EQ(parse({"--games", "0"})->games, 0U);
  // The bound is inclusive: 100000 itself is accepted.
  EXPECT_EQ(parse({"--games", "100000"})->games, kMostSampleGames);

  // The two sets of options compared here differ in more than one way: the first names a
  // screenshot and a size, the defaults do neither. The first gives a fixed window, the defaults a
  // resizable one.
  auto window = ui_demo_window_options(*options);
  EXPECT_EQ(window.title, "Quorvan UI demo");
  EXPECT_EQ(window.width, 1280);
  EXPECT_EQ(window.height, 720);
  EXPECT_EQ(window.min_width, 0);
  EXPECT_FALSE(window.resizable);
  EXPECT_TRUE(ui_demo_window_options(*defaults).resizable);
}

TEST(UiDemoSample, GamesAreNamedByTheirPosition) {
  auto games = generate_sample_games(0, 100);
  ASSERT_EQ(games.size(), 100U);
  EXPECT_EQ(games[0].slug, "zilo");
  EXPECT_EQ(games[1].display_name, "Counter-Strike 2");
  EXPECT_EQ(games[1].aliases, (std::vector<std::string>{"csgo", "cs"}));
  EXPECT_EQ(games[10].display_name, "Rogue Iron 10");
  EXPECT_EQ(games[16].display_name, "Iron Shadow 16");
  EXPECT_EQ(games[99].display_name, "Legends Tactics 99");
  EXPECT_EQ(games[99].slug, "game_99");
  EXPECT_EQ(games[99].id, "game_99");
  EXPECT_EQ(games[99].default_region_id, "tyo");
  EXPECT_EQ(games[5].executables, std::vector<std::string>{"game.exe"});
  EXPECT_TRUE(games[99].aliases.empty());
  // The index counts from the first argument: 98 + 1 = 99. A game's name follows its absolute
  // position, so a batch that starts later agrees with the same stretch of the full list.
  EXPECT_EQ(generate_sample_games(98, 100)[1].slug, "game_99");
}

TEST(UiDemoSample, StatusSamplesOfTheConnectedStates) {
  // Neither state has a status, so code that reads one must handle its absence; connecting counts
  // as not yet having any.
  EXPECT_FALSE(live_status_sample(LiveSampleState::idle));
  EXPECT_FALSE(live_status_sample(LiveSampleState::connecting));
  auto waiting = live_status_sample(LiveSampleState::waiting);
  ASSERT_TRUE(waiting && waiting->route_set);
  EXPECT_EQ(waiting->stage, "waiting_for_game");
  EXPECT_EQ(waiting->route_set->groups.size(), 1U);
  EXPECT_TRUE(waiting->route_set->destinations.empty());
  auto recovering = live_status_sample(LiveSampleState::recovering);
  // Both the status and its route set are optional, and the lines below read through both, hence
  // one assertion for the pair.
  ASSERT_TRUE(recovering && recovering->route_set);
  EXPECT_EQ(recovering->stage, "traffic_routed");
  EXPECT_EQ(recovering->selected_executable, "game.exe");
  const auto& groups = recovering->route_set->groups;
  ASSERT_EQ(groups.size(), 3U);
  EXPECT_EQ(groups[1].state, "lost");
  EXPECT_EQ(groups[1].multipath->standby_state, "requesting");
  // The third count of each group is its number of destinations.
  EXPECT_EQ(groups[0].destinations, 4U);
  EXPECT_EQ(groups[2].multipath->paths[0].exit_relay_id, "lax-v1-lab-01");
  const auto& destinations = recovering->route_set->destinations;
  ASSERT_EQ(destinations.size(), 7U);
  EXPECT_EQ(destinations[3].reason, "affinity");
  EXPECT_EQ(destinations[3].estimate_low_ms, 61U);
  EXPECT_EQ(destinations[3].sampled_exit_leg_ms, 11U);
  EXPECT_FALSE(destinations[2].estimate_low_ms);
  for (const auto& d : destinations) EXPECT_EQ(d.tcp_flows + d.udp_flows, 3U);
  // The second group is "lost" while recovering and "ready" while routing, so the group's state
  // follows the live state instead of being fixed in the sample.
  EXPECT_EQ(live_status_sample(LiveSampleState::routing)->route_set->groups[1].state, "ready");
}

// ---- The window on one display for the whole suite -----------------------------------------

class UiDemoWindow : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so what the suite shares lives in static
  // pointers, made once before the first test and deleted after the last in the opposite order,
  // display before machine.
  static void SetUpTestSuite() {
    machine_ = new test::TemporaryMachine();
    display_ = new test::XvfbDisplay();
  }
  static void TearDownTestSuite() {
    delete display_;
    delete machine_;
  }

  // The demonstration of these arguments in a window of its own, drawn `frames` times. Callers
  // stop at its failure: after one, there is no demonstration to read.
  void open(std::vector<std::string> arguments, int frames = 3) {
    // A failed ASSERT returns from this function alone, not from the test that called it. Callers
    // therefore wrap the call in ASSERT_NO_FATAL_FAILURE; without it they would go on to read a
    // null app_ or the one opened before.
    ASSERT_FALSE(display_->name().empty()) << "Xvfb did not start";
    auto options = parse(std::move(arguments));
    ASSERT_TRUE(options) << options.error().message;
    // The app was created with a reference to its window, so it goes first. Both are gone before
    // the next window opens, which keeps one demonstration alive at a time and makes references
    // taken into the old app_ invalid.
    app_.reset();
    window_.reset();
    auto window = client_gui::GuiWindow::open(ui_demo_window_options(*options));
    ASSERT_TRUE(window) << window.error().message;
    window_ = std::move(*window);
    // Recording and capturing are switched on before the first frame, because drew(), click() and
    // capture() read what drawn frames left behind.
    window_->record_texts(true);
    window_->capture_frames(true);
    // The options are moved into the app here, so the window options have to be derived from them
    // earlier.
    app_ = create_demo_app(std::move(*options), *window_);
    for (int i = 0; i < frames; ++i) frame();
  }
  // Without input of the test's own the pointer stays outside, so that nothing is hovered.
  void frame(std::optional<client_gui::SynthesisedInput> input = std::nullopt) {
    // Input is set before the frame that consumes it. The default puts the pointer at (-100, -100)
    // with the button up and no typed text.
    window_->synthesise(
        input ? std::move(*input)
              : client_gui::SynthesisedInput{std::pair{-100.0F, -100.0F}, false, "", false});
    window_->draw_frame([this](client_gui::GuiWindow& w) { update_demo_frame(*app_, w); });
  }
  // Compares whole texts, not parts of them: "Disconnect" is not found inside a longer label, and
  // a text built from numbers must be given exactly as drawn.
  bool drew(std::string_view text) const {
    return std::ranges::any_of(window_->drawn_texts(),
                               [&](const client_gui::DrawnText& t) { return t.text == text; });
  }
  // Presses and releases the pointer on the text's item; false when it was not drawn.
  bool click(std::string_view text) {
    // Takes the first item with this text, so a label drawn twice is clicked where it was recorded
    // first.
    auto item = std::ranges::find_if(
        window_->drawn_texts(), [&](const client_gui::DrawnText& t) { return t.text == text; });
    if (item == window_->drawn_texts().end()) return false;
    // The centre is worked out before any further frame, since drawing may replace the list that
    // the iterator points into. An item from 100 to 140 across is pressed at 120.
    const std::pair<float, float> centre{(item->left + item->right) / 2,
                                         (item->top + item->bottom) / 2};
    // Three frames: the pointer arrives with the button up, presses, then releases, so the item
    // sees a hover before the press and a full click after it.
    for (bool down : {false, true, false})
      frame(client_gui::SynthesisedInput{centre, down, "", false});
    // True means that the text was found and the input was sent, not that the item reacted.
    // Callers check the effect themselves, often after one more frame.
    return true;
  }
  // Needs at least one frame drawn with capturing on, which open() sees to with its default frame
  // count.
  test::RgbaImage capture() const {
    const auto& c = window_->last_capture();
    return {static_cast<std::uint32_t>(c.width), static_cast<std::uint32_t>(c.height), c.rgba};
  }
  // The same order as in open(), app before window, and both before the suite's display is
  // deleted.
  void TearDown() override {
    app_.reset();
    window_.reset();
  }

  static test::TemporaryMachine* machine_;
  static test::XvfbDisplay* display_;
  // Declared before app_, so plain member destruction also ends the app before the window it
  // refers to.
  std::unique_ptr<client_gui::GuiWindow> window_;
  std::unique_ptr<DemoApp> app_;
};
test::TemporaryMachine* UiDemoWindow::machine_ = nullptr;
test::XvfbDisplay* UiDemoWindow::display_ = nullptr;

TEST_F(UiDemoWindow, TheSampleLibraryRecentsFavouritesAndSettings) {
  ASSERT_NO_FATAL_FAILURE(open({"--games", "3", "--no-destinations"}, 1));
  // Refers into app_, which the next open() destroys. Each part below therefore takes references
  // of its own and does not reuse this one.
  const auto& settings = app_->view_state.settings;
  ASSERT_EQ(settings.recents.size(), 3U);
  EXPECT_EQ(settings.recents[0].slug, "pubg");
  EXPECT_EQ(settings.recents[2].slug, "zilo");
  // The list runs from newest to oldest: the first entry was used 7200 seconds, two hours, after
  // the third.
  EXPECT_EQ(settings.recents[0].last_used_unix - settings.recents[2].last_used_unix, 7200U);
  EXPECT_EQ(settings.favourites, std::vector<std::string>{"zilo"});
  EXPECT_EQ(settings.selected_game, "zilo");
  EXPECT_EQ(app_->view_state.opened_game, "zilo");
  EXPECT_TRUE(settings.app.show_diagnostics);
  EXPECT_FALSE(settings.app.show_destinations);
  EXPECT_TRUE(settings.auto_routing.games.empty());
  EXPECT_EQ(app_->active_game, "zilo");
  EXPECT_FALSE(app_->view_state.data_directory);

  ASSERT_NO_FATAL_FAILURE(open({"--games", "100"}, 1));
  const auto& favourites = app_->view_state.settings.favourites;
  // Twelve entries from zilo at position 0 to game_77 fit a step of seven: 0, 7, 14 and so on to
  // 77. Positions 84, 91 and 98 also exist among 100 games, so the list stops at twelve and not at
  // the end of the library. With three games above, only position 0 is left.
  ASSERT_EQ(favourites.size(), 12U);
  EXPECT_EQ(favourites.front(), "zilo");
  EXPECT_EQ(favourites.back(), "game_77");
  EXPECT_EQ(app_->view_state.settings.recents.size(), 5U);
  EXPECT_EQ(app_->view_state.settings.recents[0].slug, "valorant");

  // With no games there is nothing to select or route, yet the connection and its status still
  // follow the requested state.
  ASSERT_NO_FATAL_FAILURE(open({"--games", "0", "--state", "waiting"}, 1));
  EXPECT_TRUE(app_->view_state.settings.recents.empty());
  EXPECT_TRUE(app_->view_state.settings.favourites.empty());
  EXPECT_FALSE(app_->view_state.settings.selected_game);
  EXPECT_FALSE(app_->active_game);
  EXPECT_EQ(app_->live_state, LiveSampleState::waiting);
  EXPECT_EQ(app_->connection.phase, client_core::ConnectionPhase::Connected);
  EXPECT_TRUE(app_->status);
  // The relay-region summary is the same whatever the games: present, Singapore counted twice.
  const auto& regions = app_->relay_regions;
  EXPECT_EQ(regions.state, 0U);
  // Ten entries with one region listed twice leave nine distinct ones, which is where the
  // sidebar's "10 relays in 9 regions" comes from.
  EXPECT_EQ(std::ranges::count(regions.regions, "sgp"), 2);
  EXPECT_EQ(regions.regions.size(), 10U);
  EXPECT_EQ(regions.figures, (std::array<std::uint64_t, 9>{182, 240, 310, 96, 205, 851, 10, 9, 1}));
  EXPECT_FALSE(regions.flag);
}

TEST_F(UiDemoWindow, TheCustomerSample) {
  // With room for a single game, only tolvar is saved; the default count in the next part saves
  // cs2 as well.
  ASSERT_NO_FATAL_FAILURE(open({"--customer", "--games", "1"}, 1));
  const auto& saved = app_->view_state.settings.auto_routing.games;
  ASSERT_EQ(saved.size(), 1U);
  ASSERT_TRUE(saved.contains("tolvar"));
  ASSERT_TRUE(app_->customer);
  EXPECT_EQ(app_->customer->route_cities.at("tolvar"), 8U);  // Los Angeles
  EXPECT_EQ(app_->view_state.catalogue_games.front().display_name, "TOLVAR");

  ASSERT_NO_FATAL_FAILURE(open({"--customer", "--manual"}, 1));
  const auto& routing = app_->view_state.settings.auto_routing;
  EXPECT_EQ(routing.games.size(), 2U);
  EXPECT_EQ(app_->customer->route_cities.at("cs2"), 6U);  // Sydney
  // These three relays, in this order, are the chain that the card tables and the numbered hops of
  // the game page show.
  EXPECT_EQ(routing.games.at("tolvar").relay_path,
            (std::vector<std::string>{"mel-gen2-prod-01", "syd-gen2-prod-01", "lax-gen2-prod-01"}));
  const auto& game = app_->view_state.settings.games.at("tolvar");
  EXPECT_EQ(game.mode, client_core::RouteMode::manual);
  EXPECT_EQ(game.preferred_exit, "sgp");
  EXPECT_EQ(game.preferred_ingress, "perth01-v1-owner-01");
  EXPECT_EQ(game.excluded_exits, std::vector<std::string>{"fra"});
  // The tables are derived from the app's current state, so they are asked for again after each
  // opening; an idle sample yields no states at all.
  GameCardTables tables = demo_card_tables(*app_);
  EXPECT_EQ(tables.states.at("tolvar"), 8U);
  EXPECT_EQ(tables.routes.at("tolvar").front().relays.size(), 3U);
  EXPECT_TRUE(tables.latency_ms.contains("tolvar"));

  // Not routing: no route entry, and without --manual nothing of the saved path.
  ASSERT_NO_FATAL_FAILURE(open({"--customer", "--state", "idle"}, 1));
  EXPECT_TRUE(app_->customer->route_entries.empty());
  EXPECT_TRUE(app_->view_state.settings.auto_routing.games.at("tolvar").relay_path.empty());
  EXPECT_TRUE(demo_card_tables(*app_).states.empty());
}

TEST_F(UiDemoWindow, TheViewsCommandsMoveOnlyTheSample) {
  ASSERT_NO_FATAL_FAILURE(open({"--state", "idle"}, 1));
  EXPECT_FALSE(app_->active_game);
  EXPECT_FALSE(app_->status);
  // Commands are handed to the sample directly, with no frame drawn between them. Connecting goes
  // from idle straight to routing, and fills in the active game and the status in the same call.
  answer_demo_command(*app_, view_command::LegacyConnect{"cs2"});
  EXPECT_EQ(app_->live_state, LiveSampleState::routing);
  EXPECT_EQ(app_->active_game, "cs2");
  ASSERT_TRUE(app_->status);
  EXPECT_EQ(app_->status->route_set->destinations.size(), 7U);
  answer_demo_command(*app_, view_command::Disconnect{});
  EXPECT_EQ(app_->live_state, LiveSampleState::idle);
  EXPECT_FALSE(app_->active_game);
  // Connects again first, so that the pause has a route to end; otherwise the state would be idle
  // already and the check would prove nothing.
  answer_demo_command(*app_, view_command::LegacyConnect{"zilo"});
  answer_demo_command(*app_, view_command::PauseRouting{});
  EXPECT_EQ(app_->live_state, LiveSampleState::idle);
  answer_demo_command(*app_, view_command::ApplyRoutePreferences{false});
  EXPECT_EQ(app_->view_state.route_change_notice, "Applied to new connections.");
  // Commands that need the route service or the account are dropped.
  answer_demo_command(*app_, view_command::SignOut{});
  EXPECT_EQ(app_->account.email, kUiDemoEmail);
}

TEST_F(UiDemoWindow, TheDemoSidebarPausesOptimisationInTheSampleSettings) {
  ASSERT_NO_FATAL_FAILURE(open({"--customer", "--games", "4"}));
  EXPECT_TRUE(drew("Pause optimization"));
  EXPECT_TRUE(drew("Browse games"));
  ASSERT_TRUE(click("Pause optimization"));
  EXPECT_TRUE(app_->view_state.settings.auto_routing.paused);
  // The click's own frames may still hold the old label; one more frame draws the sidebar from the
  // changed setting.
  frame();
  EXPECT_TRUE(drew("Resume optimization"));
}

TEST(RelayRegionSummary, TheSidebarLineCountsRelaysAndDistinctRegions) {
  // A new summary counts as absent until its state is set to 0, even when it lists regions. After
  // that the text counts entries and distinct names separately, so sgp, syd, sgp gives 3 relays in
  // 2 regions, and an empty list gives no text.
  RelayRegionSummary summary;
  summary.regions = {"sgp"};
  EXPECT_FALSE(relay_region_summary_text(summary));  // absent
  summary.state = 0;
  EXPECT_EQ(relay_region_summary_text(summary), "1 relay in 1 region");
  summary.regions = {"sgp", "syd", "sgp"};
  EXPECT_EQ(relay_region_summary_text(summary), "3 relays in 2 regions");
  summary.regions.clear();
  EXPECT_FALSE(relay_region_summary_text(summary));
}

TEST_F(UiDemoWindow, TheSidebarMarksThePreviewAndSummarisesTheRelayRegions) {
  // One round for the standard sample and one for the customer's: the preview mark and the relay
  // line must appear in both layouts.
  for (const auto& arguments : {std::vector<std::string>{"--games", "4"},
                                std::vector<std::string>{"--customer", "--games", "4"}}) {
    ASSERT_NO_FATAL_FAILURE(open(arguments));
    EXPECT_TRUE(drew("UI PREVIEW")) << arguments.front();
    EXPECT_TRUE(drew("10 relays in 9 regions")) << arguments.front();
  }
}

// The standard sample has no card tables: the legacy sidebar follows the route service's status.
TEST_F(UiDemoWindow, TheStandardSampleDrawsTheLegacySidebarInEveryState) {
  struct Case {
    const char* state;
    const char* status;
    // Whether the sidebar treats a game as routed. It is true for connecting too, although that
    // state has no live status, and it drives two checks: "No game routed" is drawn when false,
    // "Disconnect" when true.
    bool routed;
  };
  const std::vector<Case> cases{
      {"idle", "Ready", false},
      {"connecting", "Connecting...", true},
      {"waiting", "Waiting for game", true},
      {"routing", "Traffic reported", true},
      {"recovering", "Reconnecting...", true},
  };
  for (const auto& c : cases) {
    ASSERT_NO_FATAL_FAILURE(open({"--state", c.state}));
    EXPECT_TRUE(drew("Library")) << c.state;
    EXPECT_TRUE(drew("v1.0.11")) << c.state;
    EXPECT_FALSE(drew("My games")) << c.state;  // the standard sidebar's entry
    EXPECT_FALSE(drew("Pause optimization")) << c.state;
    EXPECT_TRUE(drew(c.status)) << c.state;
    EXPECT_EQ(drew("No game routed"), !c.routed) << c.state;
    EXPECT_EQ(drew("Disconnect"), c.routed) << c.state;
  }
  // Disconnect from the sidebar ends the sample's route.
  ASSERT_NO_FATAL_FAILURE(open({"--state", "routing"}));
  // The click's frames already carry the command to the sample, so the live state can be read
  // without drawing again.
  ASSERT_TRUE(click("Disconnect"));
  EXPECT_EQ(app_->live_state, LiveSampleState::idle);
}

// The game page without card tables: the route panel with its cards, and Find a faster route
// starting a check the sample answers.
TEST_F(UiDemoWindow, TheLegacyGamePageChecksForAFasterRoute) {
  ASSERT_NO_FATAL_FAILURE(open({"--manual", "--page", "game"}));
  for (std::string_view text :
       {"Zilo", "Manual", "ACTIVE ROUTES", "7 active routes", "Find a faster route", "MY GAMES",
        "Add to My games", "Preferred exit", "Never use these exits"}) {
    EXPECT_TRUE(drew(text)) << text;
  }
  ASSERT_TRUE(click("Find a faster route"));
  frame();
  using Running = client_core::route_check_state::Running;
  // Points into the variant held by the view state. It is read before another frame is drawn,
  // since a frame may move the check to a different state and leave the pointer dangling.
  const auto* running = std::get_if<Running>(&app_->view_state.route_check.state);
  ASSERT_NE(running, nullptr);
  EXPECT_TRUE(running->answered_at);  // the sample's answer reached the check
  EXPECT_TRUE(drew("Checking routes..."));
  EXPECT_FALSE(app_->view_state.route_change_notice);

  // Adding the game from its My games card saves it in the sample settings.
  ASSERT_NO_FATAL_FAILURE(open({"--page", "game"}));
  ASSERT_TRUE(click("Add to My games"));
  frame();
  EXPECT_TRUE(app_->view_state.settings.auto_routing.games.contains("zilo"));
  EXPECT_TRUE(drew("Detect Zilo"));
}

// My games without card tables is the list: Continue playing, then every game in a row.
TEST_F(UiDemoWindow, MyGamesIsTheListInTheLegacyLayout) {
  ASSERT_NO_FATAL_FAILURE(open({"--page", "my-games"}));
  for (std::string_view text : {"Library", "512 games", "CONTINUE PLAYING", "ALL GAMES", "Sort",
                                "Favourites first", "Traffic reported", "Open"}) {
    EXPECT_TRUE(drew(text)) << text;
  }
  // The lower bound keeps an empty list from passing the upper one.
  EXPECT_GT(app_->view_state.rows_drawn, 0U);
  EXPECT_LT(app_->view_state.rows_drawn, 40U);  // only the visible rows

  // The spaces around the search text are trimmed: the message below quotes "zzzz" alone.
  ASSERT_NO_FATAL_FAILURE(open({"--page", "my-games", "--search", "  zzzz "}));
  EXPECT_TRUE(drew("No games match \"zzzz\""));
  EXPECT_TRUE(drew("Clear search"));
  EXPECT_FALSE(drew("CONTINUE PLAYING"));
  EXPECT_EQ(app_->view_state.rows_drawn, 0U);
}

TEST_F(UiDemoWindow, TheCustomersManualRouteOnTheGen2GamePage) {
  ASSERT_NO_FATAL_FAILURE(open({"--customer", "--manual", "--page", "game"}));
  std::vector<std::string> expected{"TOLVAR",       "Route map",      "Your PC",
                                    "1  Melbourne", "2  Sydney",      "3  Los Angeles",
                                    "Est. total   Unmeasured",
                                    "UDP uses this chain. TCP uses the final relay."};
  // Adds the label of each known relay site, so the map must show the sites off the route too, and
  // a site added to that list is checked here without an edit.
  for (const auto& site : client_core::relay_sites()) expected.emplace_back(site.label);
  for (const auto& text : expected) EXPECT_TRUE(drew(text)) << text;
}

// The window as a player sees it: every page in every live state and the presentations, each
// compared with its committed reference. The standard sample draws the legacy layout, whose
// sidebar shows the live state on every page; the customer presentation is the Gen2 window.
struct Shot {
  std::vector<std::string> arguments;
  // The name under which reference_difference finds the committed picture.
  std::string reference;
};

// Five pages in five states give 25 shots, and the six presentations after them make 31. The names
// are built from the arguments, as in "ui-demo-game-idle", so a page or state added here needs a
// reference picture of the matching name.
std::vector<Shot> reference_shots() {
  const std::vector<std::string> pages{"library", "my-games", "game", "settings", "diagnostics"};
  const std::vector<std::string> states{"idle", "connecting", "waiting", "routing", "recovering"};
  std::vector<Shot> shots;
  for (const auto& page : pages) {
    for (const auto& state : states) {
      shots.push_back({{"--page", page, "--state", state}, "ui-demo-" + page + "-" + state});
    }
  }
  shots.push_back({{"--customer"}, "ui-demo-customer-library"});
  shots.push_back({{"--customer", "--page", "my-games"}, "ui-demo-customer-my-games"});
  // The legacy game page with pinned and excluded exits.
  shots.push_back({{"--manual", "--page", "game"}, "ui-demo-manual-game"});
  shots.push_back({{"--search", "zzzz"}, "ui-demo-search-zzzz"});
  shots.push_back({{"--games", "0"}, "ui-demo-games-0"});
  shots.push_back({{"--customer", "--manual", "--page", "game"}, "ui-demo-customer-manual-game"});
  return shots;
}

TEST_F(UiDemoWindow, EveryPageStateAndPresentationMatchesItsReference) {
  for (const auto& shot : reference_shots()) {
    // One size for the whole set, so that captures and references can be compared; no shot gives a
    // size of its own, which would override this one.
    std::vector<std::string> arguments{"--size", "960x640"};
    arguments.insert(arguments.end(), shot.arguments.begin(), shot.arguments.end());
    ASSERT_NO_FATAL_FAILURE(open(arguments));
    // An expectation, not an assertion: one differing picture does not keep the remaining shots
    // from being compared.
    EXPECT_LT(test::reference_difference(capture(), shot.reference), 0.01) << shot.reference;
  }
}

// ---- The program ---------------------------------------------------------------------------

std::size_t windows_titled(std::string_view title) {
  std::size_t count = 0;
  // Titles must match exactly, so the normal client's "Quorvan" window is not counted as the
  // demonstration's.
  for (const auto& window : platform::list_windows()) count += window.title == title ? 1 : 0;
  return count;
}

// The defaults stand for a file that could not be read: no size, and -1, which is no PNG colour
// type, so the comparisons on them fail.
struct Ihdr {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int colour_type = -1;
};

Ihdr read_ihdr(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Just enough of a PNG to reach the colour type: 8 bytes of signature, 4 of chunk length, 4 of
  // the name "IHDR", 4 of width, 4 of height, 1 of bit depth and 1 of colour type make 26. That
  // puts width at 16, height at 20 and colour type at 25. A shorter file sets the stream's failure
  // flag and gives the defaults.
  std::vector<unsigned char> head(26);
  in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
  if (!in || std::string(head.begin() + 12, head.begin() + 16) != "IHDR") return {};
  // PNG stores numbers with the high byte first: 00 00 05 00 is 5 * 256 = 1280. The bytes are
  // widened to 32 unsigned bits before the shift, as a plain int could overflow when the top byte
  // moves up by 24.
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t{head[at]} << 24) | (std::uint32_t{head[at + 1]} << 16) |
           (std::uint32_t{head[at + 2]} << 8) | std::uint32_t{head[at + 3]};
  };
  return {be32(16), be32(20), head[25]};
}

class UiDemoProgram : public ::testing::Test {
 protected:
  test::TemporaryMachine machine;
  test::XvfbDisplay display;
  // Built from machine, which must therefore be declared before it. It keeps the program's local
  // data inside the temporary machine.
  std::vector<std::string> env{"LOCALAPPDATA=" + (machine.root() / "local").string()};
};

// The argument cases, as the program answers them: before any window, and in that order.
const std::vector<std::pair<std::vector<std::string>, std::string>> kProgramErrors{
    {{"--games"}, "--games needs a value"},
    {{"--games", "-1"}, "--games needs a number"},
    {{"--size", "1280X720"}, "--size needs WIDTHxHEIGHT"},
    {{"--page", "foo"}, "unknown page foo"},
    {{"--state", "bar"}, "unknown state bar"},
    {{"--no-destination"}, "unknown argument --no-destination"},
    {{"--games", "99999999999"},
     "--games 99999999999 is more sample games than the demonstration holds (at most 100000)"},
};

// The prefix is a wrapper command put in front of the program, empty for a plain run, so the same
// cases also serve the isolated and traced runs. The error output is compared whole, so a wrapper
// must print nothing there itself.
void expect_program_errors(const std::vector<std::string>& prefix,
                           const std::vector<std::string>& env) {
  for (const auto& [arguments, message] : kProgramErrors) {
    std::vector<std::string> argv = prefix;
    argv.push_back(kProgram);
    argv.push_back("--ui-demo");
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto run = test::run_program_output(argv, env);
    EXPECT_EQ(run.status, 2) << message;
    EXPECT_EQ(run.errors, "--ui-demo: " + message + "\n");
    EXPECT_EQ(run.output, "");
  }
}

// Writes the screenshot of a 1280 x 720 window and a failure line for a missing folder.
void expect_screenshots(const std::vector<std::string>& prefix, const std::vector<std::string>& env,
                        const fs::path& folder) {
  const fs::path shot = folder / "shot.png";
  std::vector<std::string> argv = prefix;
  // "--ui-demo" stands after "--size" here: the word starts the demonstration from a later
  // position as well.
  argv.insert(argv.end(), {kProgram, "--size", "1280x720", "--ui-demo", "--screenshot", shot});
  auto run = test::run_program_output(argv, env);
  EXPECT_EQ(run.status, 0) << run.errors;
  const Ihdr ihdr = read_ihdr(shot);
  EXPECT_EQ(ihdr.width, 1280U);
  EXPECT_EQ(ihdr.height, 720U);
  // In a PNG, colour type 6 is red, green and blue with alpha.
  EXPECT_EQ(ihdr.colour_type, 6);

  const fs::path missing = folder / "missing" / "shot.png";
  // Starts again from the prefix, as the first run's arguments were appended to the same list.
  argv = prefix;
  argv.insert(argv.end(), {kProgram, "--ui-demo", "--games", "4", "--screenshot", missing});
  run = test::run_program_output(argv, env);
  // A picture that cannot be written does not change the exit status: the run still ends with 0,
  // the reason goes to the error output, and the missing folder is not created.
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(run.errors.starts_with("screenshot " + missing.string() + ": ")) << run.errors;
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(UiDemoProgram, BadArgumentsEndWithTheirMessageAndTwoBeforeAnyWindow) {
  expect_program_errors({}, env);
  EXPECT_EQ(windows_titled(kUiDemoTitle), 0U);
}

TEST_F(UiDemoProgram, AScreenshotRunWritesThePictureAndCloses) {
  // This run opens a window, so a display that did not start is reported here and not as a failure
  // of the program.
  ASSERT_FALSE(display.name().empty());
  expect_screenshots({}, env, machine.root());
  EXPECT_EQ(windows_titled(kUiDemoTitle), 0U);
}

TEST_F(UiDemoProgram, TheDemoStartsBesideARunningClientAndOnlyItsExactWordStartsIt) {
  ASSERT_FALSE(display.name().empty());
  // Started without the demonstration's word and left running to the end: the demonstration must
  // open beside it, and the misspelt starts below end by meeting it.
  testing::SpawnedProgram client({kProgram}, env);
  auto normal = platform::find_window("Quorvan", std::chrono::steady_clock::now() + kStartLimit);
  ASSERT_TRUE(normal);

  testing::SpawnedProgram demo({kProgram, "--games", "8", "--ui-demo"}, env);
  auto shown = platform::find_window(kUiDemoTitle, std::chrono::steady_clock::now() + kStartLimit);
  ASSERT_TRUE(shown);
  // The window belongs to the new process, so the demonstration was not handed over to the client
  // that was already running.
  EXPECT_EQ(shown->pid, static_cast<std::uint32_t>(demo.pid()));
  EXPECT_EQ(platform::send_window_message(*shown, platform::WindowMessage::close,
                                          std::chrono::seconds(30)),
            platform::WindowAnswer::answered);
  std::vector<std::string> lines;
  EXPECT_EQ(demo.finish(lines), 0);

  // Another spelling is no demonstration: the normal start meets the running client and ends.
  for (std::string word : {"--UI-DEMO", "--ui-demo=1"}) {
    // The dangling "--games" tells the two paths apart: the demonstration would refuse it with
    // status 2 and a message, so status 0 with no errors shows that its parser was not used.
    auto run = test::run_program_output({kProgram, word, "--games"}, env);
    EXPECT_EQ(run.status, 0) << word;
    EXPECT_EQ(run.errors, "") << word;
  }
  EXPECT_EQ(windows_titled(kUiDemoTitle), 0U);
  client.stop(lines);
}

// In a network namespace of its own with only an unconfigured loopback, and traced for every
// connection it makes: the demonstration needs no network and opens no network connection.
TEST_F(UiDemoProgram, OfflineInANetworkNamespaceWithoutAnyNetworkConnection) {
  ASSERT_FALSE(display.name().empty());
  std::vector<std::string> isolate{"/usr/bin/unshare", "--net"};
  // Tries the plain form on /bin/true first, since making a network namespace needs privileges.
  // The fallback maps the user to root in a new user namespace, and if that is refused as well the
  // test is skipped before the program runs.
  if (test::run_program_output({"/usr/bin/unshare", "--net", "/bin/true"}).status != 0) {
    isolate = {"/usr/bin/unshare", "--user", "--map-root-user", "--net"};
    if (test::run_program_output({isolate[0], isolate[1], isolate[2], isolate[3], "/bin/true"})
            .status != 0) {
      GTEST_SKIP() << "no network namespace can be made here (unshare --net refused, also in a "
                      "user namespace)";
    }
  }
  const fs::path trace = machine.root() / "connections.trace";
  const bool traced = fs::exists("/usr/bin/strace");
  if (traced) {
    // The leak check cannot run under a tracer; the other sanitizers still do.
    const char* given = std::getenv("ASAN_OPTIONS");
    // Appended after the given options, so that it overrides an earlier detect_leaks among them.
    std::string options = std::string(given != nullptr ? given : "") + ":detect_leaks=0";
    // The finished prefix reads env, unshare, strace, then the program: the options reach the
    // whole chain, and the tracer runs inside the namespace. "-f" follows child processes, and
    // "-o" keeps the trace out of the error output that is compared exactly. "-A" appends, which
    // is needed because nine runs write to one file, seven argument cases and two screenshots, and
    // each would otherwise erase the trace before it.
    isolate.insert(isolate.begin(), {"/usr/bin/env", "ASAN_OPTIONS=" + options});
    isolate.insert(isolate.end(), {"/usr/bin/strace", "-f", "-qq", "-A", "-e", "trace=connect",
                                   "-o", trace.string()});
  }
  expect_program_errors(isolate, env);
  expect_screenshots(isolate, env, machine.root());
  // Comes after the offline cases, so their failures still count; only the reading of the trace is
  // left out.
  if (!traced) {
    GTEST_SKIP() << "strace is not installed: the cases passed offline, but the connections the "
                    "program made were not traced";
  }
  std::ifstream in(trace);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // An empty or broken trace would pass the next check unnoticed, so at least one connection of
  // some kind must have been recorded.
  EXPECT_NE(text.find("connect("), std::string::npos) << "the trace saw no connection at all";
  // The search also finds AF_INET6, which begins with the same letters. Local sockets are logged
  // under another family and are allowed.
  EXPECT_EQ(text.find("AF_INET"), std::string::npos) << text;
}

}  // namespace
}  // namespace quorvan::client_gui
