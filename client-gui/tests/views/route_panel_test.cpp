/*
 * Draws the route panel frame by frame in a test window, clicks the texts found there, and checks
 * what changed in ClientApp, on the screen and in the saved files. The window tests fill the app's
 * state by hand through sign_in, then look up texts with drawn, whose result tells whether a
 * control is enabled and can be handed to click. Texts follow the state when a frame is drawn, so
 * a frame stands between a change and the checks on its texts. The last test needs no window and
 * checks how a new catalogue treats the chosen game.
 */
#include "client_gui/views/route_panel.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

#include <fstream>
#include <sstream>

#include "client_core/routing/gen2_worker_link.hpp"
#include "support/client_window.hpp"

namespace quorvan::client_gui {
namespace {

using test::ClientWindow;

// The id doubles as the slug. It is copied into the entry first, because the next line moves it
// away.
api_types::GameCatalogEntry game(std::string id, std::string name) {
  api_types::GameCatalogEntry entry;
  entry.id = id;
  entry.slug = std::move(id);
  entry.display_name = std::move(name);
  return entry;
}

// Signed in, with three games and a relay network measured for Sydney.
void sign_in(ClientApp& app) {
  app.account = api_types::AccountResponse{"player@example.test", false};
  app.simple_layout = true;
  take_game_catalogue(app, {game("tolvar", "Tolvar"), game("zilo", "Zilo Arena"),
                            game("kestrel", "Kestrel Racing")});
  // Chosen after the catalogue is taken, since take_game_catalogue replaces a choice the list
  // lacks with the first game.
  app.selected_game = "zilo";
  app.selected_region = "sgp";
  auto& map = app.network_map;
  // The two lists differ on purpose for the tests: bne-syd is enabled but has no latency, so it
  // shows as measuring, and no route through Perth is listed, so that one shows as not enabled.
  // Among the measured ways to Sydney, mel-syd at 24 ms beats syd at 31 and adl-syd at 40.
  map.network.enabled_routes = {"syd", "mel-syd", "adl-syd", "bne-syd", "sgp"};
  map.route_latency_ms = {{"syd", 31}, {"mel-syd", 24}, {"adl-syd", 40}, {"sgp", 58}};
}

// Frames until the start-up route check, whose overlay covers the window while it runs, is over.
void settle_startup_check(ClientWindow& client) {
  // A fatal assertion in a helper leaves just the helper, so after a timeout the calling test is
  // marked failed but still goes on.
  ASSERT_TRUE(client.frames_until([&] {
    // Without a shared context the check counts as over, so the wait cannot hang on a state that
    // never becomes Done.
    return client.app().shared_context == nullptr ||
           std::holds_alternative<startup_check_job::Done>(client.app().startup_check);
  }));
}

// A file that cannot be opened reads as an empty string, so a missing save appears as a failed
// comparison with the expected text.
std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Walks one session through choosing a game, an exit and a manual route, then connects. The steps
// build on each other: the route saved last, syd, is the one reported as connected, and its 31 ms
// is compared with the 24 ms through Melbourne.
TEST(RoutePanelTest, ChoicesAreDrawnSavedAndLockedWhileConnected) {
  ClientWindow client;
  ASSERT_TRUE(client.ready()) << client.failure();
  sign_in(client.app());
  settle_startup_check(client);
  client.frame();
  client.frame();
  for (std::string_view text :
       {"GAME", "Tolvar", "Zilo Arena", "EXIT NEAR YOUR GAME SERVER", "Corwen", "ROUTING",
        "Automatic  \u00b7  Your PC > Singapore  \u00b7  58 ms", "Compare route options",
        "CONNECTION", "To Singapore", "ROUTE", "Your PC  >  Singapore", "ROUTE RTT", "58 ms",
        "+0 ms"}) {
    EXPECT_TRUE(client.drawn(text)) << text;
  }
  EXPECT_FALSE(client.drawn("Disconnect to switch games."));
  EXPECT_FALSE(client.drawn("LIVE TRAFFIC"));
  const auto folder = client.local_app_data() / "Quorvan";

  client.click(*client.drawn("Tolvar"));
  EXPECT_EQ(client.app().selected_game, "tolvar");
  // Read without a further frame, so the choice has to be on disk by the time click returns.
  EXPECT_EQ(read_file(folder / "selected-game.txt"), "tolvar");

  client.click(*client.drawn("Sydney"));
  client.frame();
  // The exit comes first and the route after the comma, with auto standing for no manual route.
  EXPECT_EQ(read_file(folder / "route.txt"), "syd,auto");
  EXPECT_TRUE(client.drawn("Automatic  \u00b7  Your PC > Melbourne > Sydney  \u00b7  24 ms"));

  client.click(*client.drawn("Compare route options"));
  client.frame();
  // Unusable routes stay in the list with the reason in their text, but disabled. The assertion
  // before each enabled check keeps an empty result from being dereferenced.
  auto not_enabled = client.drawn("Your PC > Perth > Sydney  \u00b7  Not enabled");
  ASSERT_TRUE(not_enabled);
  EXPECT_FALSE(not_enabled->enabled);
  auto measuring = client.drawn("Your PC > Brisbane > Sydney  \u00b7  Measuring");
  ASSERT_TRUE(measuring);
  EXPECT_FALSE(measuring->enabled);
  client.click(*client.drawn("Your PC > Sydney  \u00b7  31 ms"));
  client.frame();
  EXPECT_EQ(client.app().selected_route, "syd");
  EXPECT_EQ(read_file(folder / "route.txt"), "syd,syd");
  EXPECT_TRUE(client.drawn("Manual route: Your PC > Sydney"));
  client.click(*client.drawn("Hide route options"));
  client.frame();
  // The longer text with the latency belongs to the list of options, so its absence shows the list
  // has closed, while the manual route line is a separate text.
  EXPECT_FALSE(client.drawn("Your PC > Sydney  \u00b7  31 ms"));

  // Connected: every control that changes the target is locked, and the live traffic shows.
  client.app().status_summary.state = ConnectionState::connected;
  client.app().status_summary.route_id = "syd";
  // Rates are in bits per second and scale by thousands: 1,250,000 reads as 1.25 Mbps and 512,000
  // as 512.0 Kbps.
  client.app().traffic_meter.sent_rate = 1'250'000;
  client.app().traffic_meter.received_rate = 512'000;
  client.frame();
  client.frame();
  EXPECT_TRUE(client.drawn("Disconnect to switch games."));
  for (std::string_view locked :
       {"Tolvar", "Melbourne", "Automatic  \u00b7  Your PC > Melbourne > Sydney  \u00b7  24 ms"}) {
    auto item = client.drawn(locked);
    ASSERT_TRUE(item) << locked;
    EXPECT_FALSE(item->enabled) << locked;
  }
  // The service's route is 7 ms slower than the fastest to the same exit.
  for (std::string_view text : {"LIVE TRAFFIC", "Sent", "1.25 Mbps", "Received", "512.0 Kbps",
                                "To Sydney", "Your PC  >  Sydney", "31 ms", "+7 ms"}) {
    EXPECT_TRUE(client.drawn(text)) << text;
  }
  // Scrolled to the end, as a player would to see the live box whole.
  client_gui::SynthesisedInput wheel;
  // The wheel acts on what lies under the pointer, so the pointer has to be inside the window. A
  // negative value scrolls down, and scrolling past the end stops there.
  wheel.pointer = {480, 400};
  wheel.wheel = -20;
  client.frame(wheel);
  client.frame();
  EXPECT_LE(test::reference_difference(client.capture(), "route-panel"), 0.005);
}

TEST(RoutePanelTest, WithoutTheDataFolderAChangedChoiceStaysAndSaysItWasNotSaved) {
  ClientWindow client;
  ASSERT_TRUE(client.ready()) << client.failure();
  sign_in(client.app());
  settle_startup_check(client);
  client.frame();
  // Neither LOCALAPPDATA nor a profile folder to stand in for it.
  testing::ScopedEnvironment env;
  // Unset after the start-up check has settled, so just the saves below meet the missing folder.
  // Being declared after client, env is also destroyed before it.
  env.unset("LOCALAPPDATA").unset("QUORVAN_MACHINE_ROOT");
  client.click(*client.drawn("Perth"));
  client.frame();
  // A failed save does not undo the choice in memory. The second failure then replaces the first
  // one's message in error_text.
  EXPECT_EQ(client.app().selected_region, "perth");
  EXPECT_EQ(client.app().error_text, "Could not save route selection: LOCALAPPDATA is missing");
  client.click(*client.drawn("Kestrel Racing"));
  EXPECT_EQ(client.app().selected_game, "kestrel");
  EXPECT_EQ(client.app().error_text, "Could not save game selection: LOCALAPPDATA is missing");
}

TEST(RoutePanelTest, AWaitingUpdateIsOfferedAtTheTopOfThePanel) {
  // The process list cannot be read: nobody can tell whether a game runs.
  ClientAppConfig config = ClientWindow::backend_config();
  // Set before the window is built, because the config is moved into it. A failure is a different
  // answer from an empty optional, which would mean that no game was found running.
  config.updater.find_running = [](const std::vector<std::string>&)
      -> base::Result<std::optional<std::string>, std::uint32_t> { return base::fail(5U); };
  ClientWindow client(std::move(config));
  ASSERT_TRUE(client.ready()) << client.failure();
  sign_in(client.app());
  auto& update = client.app().update;
  update.available_update = client_core::AvailableUpdate{"1.0.12", "", ""};
  update.update_window_open = true;
  client.frame();
  client.frame();
  EXPECT_TRUE(client.drawn("Version 1.0.12 is ready to install."));
  EXPECT_TRUE(client.drawn("Quorvan will reopen when the update finishes."));
  client.click(*client.drawn("Later"));
  client.frame();
  // Later closes the window but does not drop the update: the offer stays in the panel, and
  // cancelling the queued update below returns to the same text.
  EXPECT_FALSE(update.update_window_open);
  EXPECT_TRUE(client.drawn("Quorvan 1.0.12 is ready."));
  // Nobody can tell yet whether a game runs: the choice is queued.
  client.click(*client.drawn("Queue update"));
  client.frame();
  EXPECT_TRUE(update.update_queued);
  EXPECT_TRUE(client.drawn("Checking whether any games are open\u2026"));
  client.click(*client.drawn("Cancel"));
  client.frame();
  EXPECT_FALSE(update.update_queued);
  EXPECT_TRUE(client.drawn("Quorvan 1.0.12 is ready."));
}

TEST(RoutePanelTest, TheConnectionRowsConnectAnswersWithTheNoticeAndDisconnectStopsRouting) {
  ClientWindow client;
  ASSERT_TRUE(client.ready()) << client.failure();
  ClientApp& app = client.app();
  sign_in(app);
  client.frame();
  client.frame();
  auto connect = client.drawn("Connect");
  ASSERT_TRUE(connect);
  EXPECT_TRUE(connect->enabled);
  EXPECT_TRUE(client.drawn("Ready"));
  // Raised beforehand so that finding it lowered afterwards proves the click on Connect reset it.
  app.cancel_flag->store(true);
  client.click(*connect);
  client.frame();
  constexpr std::string_view kNotice = "Disconnect the Gen2 candidate before using legacy manual Connect.";
  EXPECT_EQ(app.last_error, std::string(kNotice));
  EXPECT_FALSE(app.cancel_flag->load());
  EXPECT_TRUE(client.drawn(kNotice));

  // A game the catalogue does not know cannot be connected.
  app.selected_game = "gone";
  client.frame();
  ASSERT_TRUE(client.drawn("Connect"));
  EXPECT_FALSE(client.drawn("Connect")->enabled);

  // Connected: Disconnect stops the routing that runs.
  app.selected_game = "zilo";
  app.status_summary.state = ConnectionState::connected;
  auto& controller = app.gen2_routing->controller;
  // Puts the controller into a running state by hand, with a command channel but no worker started
  // here to read from it. Disconnect must clear routing_active by itself, before another frame is
  // drawn.
  controller.worker_channel = std::make_shared<client_core::Gen2CommandChannel>();
  controller.routing_active = true;
  client.frame();
  EXPECT_TRUE(client.drawn("Connected"));
  auto disconnect = client.drawn("Disconnect");
  ASSERT_TRUE(disconnect);
  client.click(*disconnect);
  EXPECT_FALSE(controller.routing_active);
}

TEST(RoutePanelTest, TheHeaderSignsOutAtOnceAndTheDemonstrationShowsItsBadgeInstead) {
  ClientWindow client;
  ASSERT_TRUE(client.ready()) << client.failure();
  ClientApp& app = client.app();
  sign_in(app);
  app.busy = true;  // a request in flight
  client.frame();
  client.frame();
  ASSERT_TRUE(client.drawn("Sign out"));
  EXPECT_FALSE(client.drawn("Sign out")->enabled);
  app.busy = false;
  client.frame();
  auto sign_out = client.drawn("Sign out");
  ASSERT_TRUE(sign_out && sign_out->enabled);
  client.click(*sign_out);
  // Either flag will do: the test requires that signing out has begun, not how far it has come.
  EXPECT_TRUE(app.sign_out_in_flight || app.signing_out);

  // Draws the header alone in a window of its own, since its widgets need an open ImGui window.
  // The last argument asks for the demonstration, where the badge takes the button's place.
  client.window().draw_frame([&](client_gui::GuiWindow& w) {
    ImGui::Begin("##header");
    show_header_sign_out(app, w, true);
    ImGui::End();
  });
  EXPECT_TRUE(client.drawn("UI PREVIEW"));
  EXPECT_FALSE(client.drawn("Sign out"));
}

// Covers the three outcomes: an unknown choice moves to the first game, a known one stays even
// when it is not first, and an empty catalogue clears it.
TEST(RoutePanelTest, ACatalogueWithoutTheChosenGameMovesToItsFirstGame) {
  ClientApp app;
  app.selected_game = "gone";
  take_game_catalogue(app, {game("a", "A"), game("b", "B")});
  EXPECT_EQ(app.selected_game, "a");
  app.selected_game = "b";
  take_game_catalogue(app, {game("a", "A"), game("b", "B")});
  EXPECT_EQ(app.selected_game, "b");
  take_game_catalogue(app, {});
  EXPECT_EQ(app.selected_game, "");
}

}  // namespace
}  // namespace quorvan::client_gui
