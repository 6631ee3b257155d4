/*
 * Runs the whole client in a test window against a fixture backend on the local machine and checks
 * what its pages draw, store and send. The signed-in tests build a client from config(), pass
 * through the sign-in form's submission, then find controls by their drawn text, click them and
 * compare the next frame with the ClientApp state behind it. Work that finishes outside a frame is
 * waited for with frames_until, which keeps drawing until a condition holds. Where a result would
 * come from the route service, the test writes it into the app's state and draws a frame. The last
 * two tests use a client without this backend and follow the closing of the window.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "client_core/routing/gen2_worker_link.hpp"
#include "client_core/settings/settings_store.hpp"
#include "base/hex.hpp"
#include "client_gui/views/main_area.hpp"
#include "client_gui/widgets/png_writer.hpp"
#include "platform/security/crypto.hpp"
#include "support/client_window.hpp"
#include "testing/fixtures/fixture_account_backend.hpp"
#include "testing/fixtures/fixture_backend.hpp"

namespace quorvan::client_gui {
namespace {

namespace fs = std::filesystem;
using api_types::GameCatalogEntry;
using api_types::GameCatalogResponse;
using quorvan::testing::FixtureAccountBackend;
using quorvan::testing::FixtureBackend;
using quorvan::testing::FixtureRequest;
using quorvan::testing::FixtureResponse;

// A catalogue of `count` games; the first few carry well-known names.
GameCatalogResponse catalogue(std::size_t count) {
  // A small count takes the front of this list: catalogue(4) ends with "tolvar". Later entries are
  // numbered by index, so the first generated one is "game-6", shown as "Voyage 6".
  static const std::vector<std::pair<std::string, std::string>> named = {
      {"cs2", "Counter-Strike 2"}, {"dota2", "Dota 2"}, {"fortnite", "Fortnite"},
      {"tolvar", "Tolvar"},        {"zilo", "Zilo Arena"}, {"rust", "Rust"}};
  GameCatalogResponse out;
  out.version = 1;
  out.updated_at = 1700000000;
  for (std::size_t i = 0; i < count; ++i) {
    GameCatalogEntry entry;
    if (i < named.size()) {
      entry.slug = named[i].first;
      entry.display_name = named[i].second;
    } else {
      entry.slug = "game-" + std::to_string(i);
      entry.display_name = "Voyage " + std::to_string(i);
    }
    // The id and executable are derived from the slug, so slugs must stay unique for the entries
    // to stay distinct.
    entry.id = "id-" + entry.slug;
    entry.executables = {entry.slug + ".exe"};
    if (entry.slug == "cs2") entry.aliases = {"csgo", "cs"};
    out.games.push_back(entry);
  }
  return out;
}

// Holds the backend that the client talks to and the steps shared by the signed-in tests. The
// client itself is a local of each test, so it is gone before the backend is.
class MainViewsTest : public ::testing::Test {
 protected:
  ClientAppConfig config() {
    ClientAppConfig c = test::ClientWindow::backend_config();
    const std::string base = "https://127.0.0.1:" + std::to_string(backend.port()) + "/";
    // One fixture server plays both APIs on the port it was given at run time. Its own certificate
    // authority is passed as a trusted root, because the addresses are https and the client has to
    // be able to verify them.
    c.backend->api_base = base;
    c.backend->routing_api_base = base;
    c.backend->trusted_roots_pem = backend.ca_pem();
    return c;
  }

  // Signs in through the form's own submission and waits for the catalogue.
  void sign_in(test::ClientWindow& client, std::size_t games) {
    // The games are in place before the form is submitted, since the client fetches its catalogue
    // once it is signed in.
    account.set_games(catalogue(games), std::nullopt);
    client.frame();
    client.app().sign_in_email = "a@b.c";
    client.app().sign_in_password = "pw";
    client.app().submit_sign_in();
    ASSERT_TRUE(client.frames_until([&] { return client.app().account.has_value(); }))
        << client.app().error_text.value_or("");
    // The wait ends on success or on failure, so a refused catalogue is reported at once by the
    // check below, with its error text, and does not run into the time limit.
    ASSERT_TRUE(client.frames_until([&] {
      return !client.app().game_list_running && (client.app().game_list_checked_at ||
                                                 client.app().game_list_failed_at);
    }));
    ASSERT_TRUE(client.app().game_list_checked_at) << client.app().game_list_error.value_or("");
    // One more frame, so that the catalogue just received is on screen when the caller looks for
    // texts.
    client.frame();
  }

  // Frames with no pointer over the window: hover effects are gone from the capture.
  void settle(test::ClientWindow& client) {
    // The pointer is put at -100, -100, outside the window, with the button up.
    for (int i = 0; i < 3; ++i) {
      client.frame(client_gui::SynthesisedInput{std::pair{-100.0F, -100.0F}, false, "", false});
    }
  }

  FixtureBackend backend;
  // Built on the backend above, so it has to be declared after it.
  FixtureAccountBackend account{backend};
};

TEST_F(MainViewsTest, AGamesPictureComesFromTheCataloguesServiceAndCoversItsTile) {
  // A 64 x 64 magenta picture for the first game.
  std::vector<std::uint8_t> rgba(64 * 64 * 4);
  // Four bytes a pixel: red, blue and alpha are set to 255 and green keeps the zero the vector was
  // filled with.
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    rgba[i] = 255;
    rgba[i + 2] = 255;
    rgba[i + 3] = 255;
  }
  auto encoded = encode_rgba_png(64, 64, rgba);
  ASSERT_TRUE(encoded);
  const std::string png(encoded->begin(), encoded->end());
  // The hash is taken over the encoded PNG, not the pixels. The same value names the address the
  // picture is served at, the texture in the client and the file in its cache folder.
  const std::string sha = base::hex_encode(platform::sha256(png));
  // Atomic because the handler that counts may run on the server's thread while the test reads it.
  std::atomic<int> asked{0};
  backend.route("GET", "/v1/game-art/" + sha + ".png", [&](const FixtureRequest&) {
    ++asked;
    FixtureResponse r;
    r.body = png;
    return r;
  });
  auto games = catalogue(4);
  games.games[0].art = api_types::GameArtwork{sha, 64, 64, png.size(), 0};
  test::ClientWindow client(config());
  ASSERT_TRUE(client.ready()) << client.failure();
  // The steps of sign_in() are repeated here because that helper would set a plain catalogue of
  // its own, without the picture.
  account.set_games(games, std::nullopt);
  client.frame();
  client.app().sign_in_email = "a@b.c";
  client.app().sign_in_password = "pw";
  client.app().submit_sign_in();
  // Waits for the texture and not just for the catalogue, as the picture is fetched separately
  // after the entry naming it has arrived.
  ASSERT_TRUE(client.frames_until([&] {
    return client.app().view_state.game_art->has_texture(sha);
  })) << client.app().game_list_error.value_or("");
  settle(client);
  // More frames have been drawn since the texture appeared, so a count of one shows that drawing
  // the card does not fetch the picture again.
  EXPECT_EQ(asked.load(), 1);
  // The tile of the game's card shows the picture; the other cards keep their monogram tiles.
  auto pixel = [&](const test::RgbaImage& image, float x, float y) {
    // Rows lie one after another with four bytes a pixel. In an image 100 wide, the pixel at x 10,
    // y 2 starts at (2 * 100 + 10) * 4 = 840.
    const auto* p = &image.rgba[(static_cast<std::size_t>(y) * image.width +
                                 static_cast<std::size_t>(x)) * 4];
    return std::array<int, 3>{p[0], p[1], p[2]};
  };
  const auto image = client.capture();
  auto first = client.drawn("Counter-Strike 2");
  auto second = client.drawn("Dota 2");
  ASSERT_TRUE(first && second);
  // The rectangle recorded with a game's name is that of its card, so the same offset of 47, 45
  // lands inside the picture tile of both cards.
  EXPECT_EQ(pixel(image, first->left + 47, first->top + 45), (std::array<int, 3>{255, 0, 255}));
  EXPECT_NE(pixel(image, second->left + 47, second->top + 45), (std::array<int, 3>{255, 0, 255}));
  // The picture was kept in the client's cache folder.
  EXPECT_TRUE(fs::is_regular_file(client.local_app_data() / "Quorvan" / "game-art" / (sha + ".png")));
}

TEST_F(MainViewsTest, WhileSignedInTheRoutePerformanceReportCarriesMyGamesAndStopsAtSignOut) {
  // Guards reports, which the backend's handler fills while the test's frames are running.
  std::mutex mutex;
  std::vector<std::string> reports;
  backend.route("POST", "/v1/route-performance", [&](const FixtureRequest& request) {
    std::lock_guard lock(mutex);
    reports.push_back(request.body);
    return FixtureResponse{};
  });
  auto received = [&] {
    std::lock_guard lock(mutex);
    return reports.size();
  };
  test::ClientWindow client(config());
  ASSERT_TRUE(client.ready()) << client.failure();
  ClientApp& app = client.app();
  client_core::SavedGame saved;
  // A saved game that is switched off still has to appear in the report, as the check on the body
  // below shows.
  saved.enabled = false;
  // Saved before signing in, so that the very first report already contains it.
  app.view_state.settings.auto_routing.games["dota2"] = saved;
  client.frame();
  EXPECT_FALSE(app.route_performance.task);  // nobody signed in
  sign_in(client, 8);
  ASSERT_TRUE(app.route_performance.task);
  EXPECT_EQ(app.route_performance.account, "a@b.c");
  // The first tick reports at once.
  ASSERT_TRUE(client.frames_until([&] { return received() > 0; }));
  {
    std::lock_guard lock(mutex);
    EXPECT_NE(reports.front().find("\"reporting_version\":2"), std::string::npos) << reports.front();
    // The fragment stops after the slug: it fixes which game comes first in the list and leaves
    // the rest of its entry free to change.
    EXPECT_NE(reports.front().find("\"games\":[{\"slug\":\"dota2\""), std::string::npos)
        << reports.front();
  }
  handle_view_command(app, view_command::SignOut{});
  // Signing out runs on after the command returns, so both the account being gone and the request
  // being finished are awaited.
  ASSERT_TRUE(client.frames_until([&] { return !app.account && !app.sign_out_in_flight; }));
  // The report task is dealt with while frames are drawn, so one is drawn with no account before
  // the task is looked at.
  client.frame();
  EXPECT_FALSE(app.route_performance.task);
  EXPECT_FALSE(app.route_performance.account);
}

// Browse games offers the suggestion picker: it opens with its instruction, and nothing can be
// sent before an open game is picked.
TEST_F(MainViewsTest, SuggestAGameOpensThePickerWithItsInstruction) {
  test::ClientWindow client(config());
  ASSERT_TRUE(client.ready()) << client.failure();
  sign_in(client, 4);
  ClientApp& app = client.app();
  // The page is set directly; getting there through the sidebar is not what this test is about.
  app.view_state.page = Page::Browse;
  settle(client);
  auto suggest = client.drawn("Suggest a game");
  ASSERT_TRUE(suggest);
  client.click(*suggest);
  settle(client);
  EXPECT_TRUE(app.view_state.suggestion.open);
  EXPECT_TRUE(client.drawn(
      "Select an open game to send its executable name, size, fingerprint and publisher."));
  auto send = client.drawn("Send suggestion");
  ASSERT_TRUE(send);
  // The button is drawn but disabled, because no open game has been picked.
  EXPECT_FALSE(send->enabled);
}

TEST_F(MainViewsTest, BrowseGamesShowsTheCardGridAndMatchesItsReference) {
  test::ClientWindow client(config());
  ASSERT_TRUE(client.ready()) << client.failure();
  // A catalogue far longer than a page, so that the check on the drawn rows below means something.
  sign_in(client, 512);
  ASSERT_EQ(client.app().view_state.game_list.size(), 512U);
  settle(client);
  for (const char* text : {"Browse games", "My games", "Settings", "Suggest a game", "All",
                           "Favourites", "Counter-Strike 2", "Add to My games", "Account"}) {
    EXPECT_TRUE(client.drawn(text)) << text;
  }
  // The entry stays out of the sidebar until the setting for it is switched on, which has a test
  // of its own further down.
  EXPECT_FALSE(client.drawn("Diagnostics"));
  // Only the visible rows of the 512 are laid out.
  EXPECT_GT(client.app().view_state.rows_drawn, 0U);
  // The upper bound catches a grid that lays out the whole catalogue, and the lower one above
  // catches a count that was simply left at zero.
  EXPECT_LT(client.app().view_state.rows_drawn, 64U);
  EXPECT_LE(test::reference_difference(client.capture(), "browse-games"), 0.005);
}

TEST_F(MainViewsTest, ASearchThatMatchesNothingOffersToClearIt) {
  test::ClientWindow client(config());
  ASSERT_TRUE(client.ready()) << client.failure();
  sign_in(client, 512);
  auto field = client.drawn("Search games");
  ASSERT_TRUE(field);
  client.click(*field);
  // The click before this gives the field the keyboard focus, without which the typed text would
  // not reach it.
  client.type("zzzz");
  EXPECT_EQ(client.app().view_state.search_text, "zzzz");
  EXPECT_TRUE(client.drawn("No matching games."));
  auto clear = client.drawn("Clear search");
  ASSERT_TRUE(clear);
  client.click(*clear);
  // The click changes the search text; this frame draws the grid that follows from it.
  client.frame();
  EXPECT_TRUE(client.app().view_state.search_text.empty());
  EXPECT_TRUE(client.drawn("Counter-Strike 2"));
}

// An empty catalogue is a successful answer, so sign_in() still passes and the page has to explain
// the lack of games itself.
TEST_F(MainViewsTest, AnEmptyCatalogueSaysSo) {
  test::ClientWindow client(config());
  ASSERT_TRUE(client.ready()) << client.failure();
  sign_in(client, 0);
  EXPECT_TRUE(client.drawn("No games are available for your account yet."));
}

// Follows one game through the client: opened from Browse, added, found in the saved file, then
// opened again from My games. The steps depend on one another, as the later pages show what the
// earlier clicks stored.
TEST_F(MainViewsTest, AGameOpenedFromBrowseIsAddedToMyGamesAndBackReturns) {
  test::ClientWindow client(config());
  ASSERT_TRUE(client.ready()) << client.failure();
  sign_in(client, 512);
  auto card = client.drawn("Dota 2");
  ASSERT_TRUE(card);
  client.click(*card);
  client.frame();
  ClientApp& app = client.app();
  EXPECT_EQ(app.view_state.page, Page::Game);
  EXPECT_EQ(app.view_state.opened_game, "dota2");
  EXPECT_TRUE(client.drawn("Back to browse"));
  auto add = client.drawn("Add to My games");
  ASSERT_TRUE(add);
  client.click(*add);
  client.frame();
  EXPECT_TRUE(app.view_state.settings.auto_routing.games.contains("dota2"));
  EXPECT_TRUE(client.drawn("Disconnect"));
  // The page and the cards show the state the routing view gives the saved game.
  auto shown_state = [&] {
    const auto& settings = app.view_state.settings;
    // Worked out afresh on each call, because routing can change the game's state between frames
    // and a value kept from earlier would no longer match the page.
    auto tables = gen2_card_tables(app.gen2_routing.get(), settings.auto_routing);
    return std::string(card_state_text(client_core::card_state_for_game(tables.states, settings, "dota2")));
  };
  // Rules out the text of a game that is not saved, so that the next check cannot pass by finding
  // that wording.
  EXPECT_NE(shown_state(), "Add to My games");
  EXPECT_TRUE(client.drawn(shown_state())) << shown_state();
  EXPECT_TRUE(client.drawn("Remove from My games"));
  EXPECT_TRUE(client.drawn("Route map"));
  settle(client);
  EXPECT_LE(test::reference_difference(client.capture(), "game-page"), 0.005);
  // The choice was saved at once.
  auto saved = client_core::load_client_settings(client.local_app_data() / "Quorvan");
  // Loaded again from the client's folder, so this proves what is on disk and not just what the
  // app holds in memory.
  EXPECT_TRUE(saved.settings.auto_routing.games.contains("dota2"));
  EXPECT_EQ(saved.settings.selected_game, "dota2");

  auto back = client.drawn("Back to browse");
  ASSERT_TRUE(back);
  client.click(*back);
  client.frame();
  EXPECT_EQ(app.view_state.page, Page::Browse);
  auto mine = client.drawn("My games");
  ASSERT_TRUE(mine);
  client.click(*mine);
  client.frame();
  EXPECT_EQ(app.view_state.page, Page::MyGames);
  EXPECT_TRUE(client.drawn("Dota 2"));
  EXPECT_TRUE(client.drawn(shown_state())) << shown_state();
  // This game is in the catalogue but was not added, so its absence shows that the page lists
  // saved games and not the catalogue.
  EXPECT_FALSE(client.drawn("Counter-Strike 2"));
  EXPECT_TRUE(client.drawn("Add a game"));
  settle(client);
  EXPECT_LE(test::reference_difference(client.capture(), "my-games"), 0.005);
  // Back from a game opened in My games returns to My games.
  client.click(*client.drawn("Dota 2"));
  client.frame();
  // The same game page as before, but its back button now names the other page, as it follows
  // where the game was opened from.
  EXPECT_TRUE(client.drawn("Back to My games"));
}

// The route service refused to start a game (code 06, a start conflict): the game page gives
// the game's detail row with the service's reason under its header, the sidebar carries the
// routing status line, and Diagnostics lists the detail row.
TEST_F(MainViewsTest, AStartTheRouteServiceRefusedIsExplainedOnTheGamePageAndInDiagnostics) {
  test::ClientWindow client(config());
  ASSERT_TRUE(client.ready()) << client.failure();
  sign_in(client, 8);
  ClientApp& app = client.app();
  // The game is routed by its signed executable, found at a place its publisher signed.
  for (auto& entry : app.view_state.catalogue_games) {
    // Replaces the entry's matchers with a single one that gives the file name and the publisher
    // and leaves the fields between them empty.
    if (entry.slug == "dota2") entry.process_matchers = {{"dota2.exe", {}, {}, {}, "Valve", {}}};
  }
  // The folder D under the client's root stands for the drive in the saved location's path, so the
  // path added below leads to a file that exists.
  fs::create_directories(client.root() / "D" / "games" / "dota2");
  std::ofstream(client.root() / "D" / "games" / "dota2" / "dota2.exe") << "game";
  auto& routing = app.view_state.settings.auto_routing;
  // The game has to be saved first, because the location is attached to its entry and at() throws
  // when there is none.
  ASSERT_TRUE(client_core::add_saved_game(routing, "dota2", 1));
  routing.games.at("dota2").locations.push_back(
      {"d:\\games\\dota2\\dota2.exe", "Valve", client_core::LocationSource::publisher, 1});
  // Adds the Diagnostics entry to the sidebar, which the last part of this test clicks.
  app.view_state.settings.app.show_diagnostics = true;
  client.frame();
  auto& controller = app.gen2_routing->controller;
  // The game must have been taken up for routing by now; without that, a refusal planted for it
  // would belong to nothing.
  ASSERT_FALSE(controller.selection.empty());
  // What the worker keeps of the service's refusal of the game's start.
  const auto refuse = [&] {
    // These four values make up the row expected below: the code, its name, the attempt number and
    // the flag behind "retrying automatically".
    controller.setup_failures["dota2"] = {"06", "start_conflict", 1, true};
  };
  refuse();
  client.frame();
  // Put back before the frames that need it, because routing keeps working on the same controller
  // between them and may replace the entry.
  refuse();
  auto card = client.drawn("Dota 2");
  ASSERT_TRUE(card);
  client.click(*card);
  refuse();
  client.frame();
  const std::string row = "Dota 2 setup: code 06 (start_conflict), attempt 1; retrying automatically";
  EXPECT_TRUE(client.drawn(row));
  // The code says what the service refused; the player also reads what to do about it.
  EXPECT_TRUE(client.drawn(
      "An earlier Quorvan session on this PC still holds this game. Quit Quorvan wherever it is "
      "open on this PC (in another Windows account too) and open it again. If that doesn't help, "
      "restart your PC so Quorvan's routing service starts afresh."));
  // The text is looked up next, so an empty one is ruled out first.
  ASSERT_FALSE(app.gen2_status_text.empty());
  EXPECT_TRUE(client.drawn(app.gen2_status_text)) << "the status line in the sidebar";
  test::keep_screenshot(client.capture(), "game-page-start-refused");

  auto diagnostics = client.drawn("Diagnostics");
  ASSERT_TRUE(diagnostics);
  client.click(*diagnostics);
  refuse();
  client.frame();
  // The page shows in two texts what the game page joins into one: the label before the colon and
  // the value after it.
  EXPECT_TRUE(client.drawn("Dota 2 setup"));
  EXPECT_TRUE(client.drawn("code 06 (start_conflict), attempt 1; retrying automatically"));
  test::keep_screenshot(client.capture(), "diagnostics-start-refused");
}

TEST_F(MainViewsTest, AGameFoundInAnUnseenPlaceIsAskedAboutAndAYesRemembersIt) {
  test::ClientWindow client(config());
  ASSERT_TRUE(client.ready()) << client.failure();
  sign_in(client, 8);
  ClientApp& app = client.app();
  // The game is saved but has no locations yet, so neither of the two places below is known.
  ASSERT_TRUE(client_core::add_saved_game(app.view_state.settings.auto_routing, "dota2", 1));
  // Two copies of Dota 2 running from two places Quorvan has not seen before.
  api_types::V1ServiceStatus status;
  api_types::V1WatchStatus watch;
  const std::pair<std::uint32_t, const char*> copies[] = {
      {400u, "D:\\Steam\\dota2\\dota2.exe"}, {401u, "E:\\Games\\Dota 2\\dota2.exe"}};
  for (const auto& [pid, path] : copies) {
    api_types::V1RunningGame running;
    running.slug = "dota2";
    running.pid = pid;
    // Both copies share the same creation value and slug, so the process number is what tells them
    // apart.
    running.created = 77;
    running.path = path;
    watch.running.push_back(running);
  }
  status.watch = watch;
  app.route_status.status = status;
  // Each prompt names its instance by slug, process number and creation value, matching the
  // entries in the running list above. The card gets its path from there.
  app.route_status.location_prompts = {{"dota2", 400, 77}, {"dota2", 401, 77}};
  client.frame();
  client.frame();
  // Asks for the second match, since a plain lookup would also succeed with one card on screen.
  EXPECT_TRUE(client.drawn("Is this Dota 2?", 1));
  EXPECT_TRUE(client.drawn("Quorvan found Dota 2 running from a location it has not seen "
                           "before. Confirming remembers this location. It does not route or "
                           "hold the game."));
  // Each card shows where its own instance runs from.
  EXPECT_TRUE(client.drawn("D:\\Steam\\dota2\\dota2.exe"));
  EXPECT_TRUE(client.drawn("E:\\Games\\Dota 2\\dota2.exe"));
  // The tolerance here is 0.01, twice that of the other pages.
  EXPECT_LE(test::reference_difference(client.capture(), "location-confirmations"), 0.01);
  // No: the first card goes and nothing is remembered.
  auto no = client.drawn("No");
  ASSERT_TRUE(no);
  client.click(*no);
  client.frame();
  // Fatal, because the next line reads the first element.
  ASSERT_EQ(app.route_status.location_prompts.size(), 1u);
  // The prompt for 400 was answered and removed, so 401 moves to the front and the next click is
  // about the other copy.
  EXPECT_EQ(app.route_status.location_prompts[0].pid, 401u);
  EXPECT_TRUE(app.view_state.settings.auto_routing.games.at("dota2").locations.empty());
  // Yes: the second is remembered as confirmed by the player, and saved.
  auto yes = client.drawn("Yes, remember it");
  ASSERT_TRUE(yes);
  client.click(*yes);
  client.frame();
  EXPECT_TRUE(app.route_status.location_prompts.empty());
  const auto& locations = app.view_state.settings.auto_routing.games.at("dota2").locations;
  // One entry after two answers: the refusal left nothing behind.
  ASSERT_EQ(locations.size(), 1u);
  EXPECT_EQ(locations[0].source, client_core::LocationSource::confirmed);
  EXPECT_EQ(locations[0].path, "e:\\games\\dota 2\\dota2.exe");  // the answered instance's
  EXPECT_FALSE(client.drawn("Is this Dota 2?"));
  // Frames are drawn until the file has caught up. The lookup goes through find because a file
  // read too early may not have the game in it yet.
  ASSERT_TRUE(client.frames_until([&] {
    auto saved = client_core::load_client_settings(client.local_app_data() / "Quorvan");
    auto game = saved.settings.auto_routing.games.find("dota2");
    return game != saved.settings.auto_routing.games.end() && game->second.locations.size() == 1;
  }));
}

// The card spans the page's column, from the back button's left edge to the header button's
// right edge; its header sits on the card's inner margin of 18, as the rows under it do.
TEST_F(MainViewsTest, TheInstallLocationsHeaderStaysInsideItsCard) {
  test::ClientWindow client(config());
  ASSERT_TRUE(client.ready()) << client.failure();
  sign_in(client, 8);
  ClientApp& app = client.app();
  auto& routing = app.view_state.settings.auto_routing;
  ASSERT_TRUE(client_core::add_saved_game(routing, "dota2", 1));
  client_core::VerifiedLocation location;
  location.path = "d:\\steam\\dota2\\dota2.exe";
  // Assigning the whole list leaves exactly one location, and so one row under the header.
  routing.games.at("dota2").locations = {location};
  app.view_state.page = Page::Game;
  // The origin decides the back button's label, which is used below as the left edge of the
  // column.
  app.view_state.page_origin = Page::MyGames;
  app.view_state.opened_game = "dota2";
  // Once routing has said why the game is not routed, the page keeps its layout.
  ASSERT_TRUE(client.frames_until([&] { return client.drawn("Unavailable").has_value(); }));
  client.frame();
  const auto back = client.drawn("Back to My games");
  const auto end = client.drawn("Disconnect");
  auto header = client.drawn("Install locations");
  ASSERT_TRUE(back && end && header);
  // With a back button starting at 300, the header would have to start at 318. The right side
  // mirrors this against the end of the Disconnect button.
  EXPECT_EQ(header->left, back->left + 18);
  EXPECT_EQ(header->right, end->right - 18);
  // The card starts below the window's edge: the page is scrolled to it, as a player would.
  client.frame(client_gui::SynthesisedInput{std::pair{500.0F, 400.0F}, false, "", false, -5});
  // The wheel input above needs a frame to take effect, and this one is drawn at the new scroll
  // position.
  client.frame();
  // Looked up again because scrolling moved the header, and a click at its old height would miss
  // it.
  header = client.drawn("Install locations");
  ASSERT_TRUE(header);
  client.click(*header);
  client.frame();
  const auto forget = client.drawn("Forget");
  ASSERT_TRUE(forget);
  EXPECT_EQ(forget->left, back->left + 18);
  header = client.drawn("Install locations");
  ASSERT_TRUE(header);
  // The edges of back and end were measured before scrolling. They still serve here because the
  // page moved vertically and just left and right are compared.
  EXPECT_EQ(header->right, end->right - 18);
}

TEST_F(MainViewsTest, TheStartupRouteChecksAnswerIsTheRouteStatusTheWindowKeeps) {
  test::ClientWindow client(config());
  ASSERT_TRUE(client.ready()) << client.failure();
  sign_in(client, 8);
  ClientApp& app = client.app();
  ASSERT_TRUE(client.frames_until(
      [&] { return std::holds_alternative<startup_check_job::Done>(app.startup_check); }));
  // The check is done, and this frame lets the window take its reply in.
  client.frame();
  // Nothing serves the route service here: the check's failure is its reply, taken in under the
  // request number the check was started as.
  EXPECT_NE(app.route_status.status_request, 0u);
  EXPECT_EQ(app.route_status.status_request, app.service_request_number);
  // A default time point means that no reply has arrived, so a failed check must still set the
  // time.
  EXPECT_NE(app.route_status.status_received_at, std::chrono::steady_clock::time_point{});
  // A failure counts as a reply but carries no status, which is why the number and the time above
  // are checked separately.
  EXPECT_FALSE(app.route_status.status);
  // A status answering that request is what the window keeps, with the game it routes.
  api_types::V1ServiceStatus status;
  status.state = "active";
  status.game_slug = "dota2";
  status.route_lease = api_types::V1StartLease{};
  {
    // The answer is shared with the check's own job, so it is written under the mutex that belongs
    // to it.
    std::lock_guard lock(app.startup_route_check->mutex);
    app.startup_route_check->answer = status;
  }
  client.frame();
  ASSERT_TRUE(app.route_status.status);
  EXPECT_EQ(app.route_status.status->game_slug, "dota2");
  // The routed game is derived from the status in the same frame, and its slug comes from
  // game_slug.
  ASSERT_TRUE(app.route_status.live_game);
  EXPECT_EQ(app.route_status.live_game->slug, "dota2");
}

TEST_F(MainViewsTest, SettingsShowsItsCardsAndRevealsTheAddressOnlyOnRequest) {
  test::ClientWindow client(config());
  ASSERT_TRUE(client.ready()) << client.failure();
  sign_in(client, 8);
  client.click(*client.drawn("Settings"));
  client.frame();
  for (const char* text : {"Start with Windows", "Library sort", "Show diagnostics", "LIBRARY",
                           "SUPPORT", "ABOUT", "Quorvan 1.0.11", "a\u2022\u2022\u2022@b\u2022\u2022\u2022.c",
                           "Show", "Sign out", "Manage account"}) {
    EXPECT_TRUE(client.drawn(text)) << text;
  }
  // Together with the masked form above, where the letters a, b and the ending .c remain, this
  // shows that the full address is nowhere on the page.
  EXPECT_FALSE(client.drawn("a@b.c"));
  settle(client);
  EXPECT_LE(test::reference_difference(client.capture(), "settings"), 0.005);
  // The sidebar's account entry scrolls the page to the account card.
  client.click(*client.drawn("Account"));
  client.frame();
  // A second frame, so that the Show button is looked up where the scrolled page finally puts it.
  client.frame();
  client.click(*client.drawn("Show"));
  client.frame();
  EXPECT_TRUE(client.drawn("a@b.c"));
  EXPECT_TRUE(client.drawn("Hide"));
  // Leaving Settings hides it again.
  client.click(*client.drawn("Browse games"));
  client.click(*client.drawn("Settings"));
  client.frame();
  // The address was revealed before the page was left, so this would fail if the choice outlived
  // the visit.
  EXPECT_FALSE(client.drawn("a@b.c"));
}

TEST_F(MainViewsTest, ShowDiagnosticsAddsTheDiagnosticsPage) {
  test::ClientWindow client(config());
  ASSERT_TRUE(client.ready()) << client.failure();
  sign_in(client, 8);
  ClientApp& app = client.app();
  // Checked before the setting is changed, so that finding the entry afterwards can be put down to
  // the setting.
  EXPECT_FALSE(client.drawn("Diagnostics"));
  app.view_state.settings.app.show_diagnostics = true;
  client.frame();
  client.click(*client.drawn("Diagnostics"));
  client.frame();
  EXPECT_EQ(app.view_state.page, Page::Diagnostics);
  EXPECT_TRUE(client.drawn("Copy diagnostics"));
  EXPECT_TRUE(client.drawn("CONNECTION"));
}

TEST_F(MainViewsTest, ANewerClientsSettingsStayByteIdenticalWhateverChanges) {
  // A higher version and a key this client does not know. Writing the file back from the client's
  // own settings could lose the key or change the layout.
  const std::string newer =
      "{\n  \"version\": 2,\n  \"favourites\": [],\n  \"future_key\": {\"kept\": true}\n}";
  // The callback places the file while the client is being set up, so the client finds it when it
  // loads its settings. Binary mode keeps the line ends exactly as written here.
  test::ClientWindow client(config(), [&](const fs::path& local) {
    std::ofstream(local / "Quorvan" / "client-settings.json", std::ios::binary) << newer;
  });
  ASSERT_TRUE(client.ready()) << client.failure();
  sign_in(client, 8);
  auto star = client.drawn("Counter-Strike 2");
  ASSERT_TRUE(star);
  // The favourite star sits at the card's top right.
  client.click(client_gui::DrawnText{"", true, star->right - 38, star->top + 6, star->right - 6,
                                     star->top + 38});
  client.frame();
  // The change is made in memory and works for this session; what must not happen is that it
  // reaches the file.
  EXPECT_EQ(client.app().view_state.settings.favourites, std::vector<std::string>{"cs2"});
  client.click(*client.drawn("Settings"));
  client.frame();
  // The player is told that settings are not being saved, as the star clicked above gives no sign
  // of it.
  EXPECT_TRUE(client.drawn(std::string(kSettingsReadOnly)));
  std::ifstream in(client.local_app_data() / "Quorvan" / "client-settings.json", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // Compares the raw text and not the parsed settings, so a mere change in spacing or key order
  // would fail too.
  EXPECT_EQ(text.str(), newer);
}

}  // namespace
}  // namespace quorvan::client_gui

namespace quorvan::client_gui {
namespace {

TEST(CloseSequenceTest, WithoutRoutingTheCloseButtonClosesAtOnceAndLeavesNoMarker) {
  // Built without config(): closing needs neither an account nor a backend.
  test::ClientWindow client;
  ASSERT_TRUE(client.ready()) << client.failure();
  client.frame();
  client.window().press_close_button();
  client.frame();
  // The close is noted and granted within one frame, since there is no routing to wait for.
  EXPECT_TRUE(client.app().close_started_at);
  EXPECT_TRUE(client.window().close_requested());
  EXPECT_FALSE(fs::exists(client.local_app_data() / "Quorvan" / "last-quit-unconfirmed.txt"));
}

// Plays the whole wait without real delays: the test moves the stored start times back and draws a
// frame to see what the client makes of them.
TEST(CloseSequenceTest, WhileRoutingTheWindowWaitsThenRecordsTheUnconfirmedStop) {
  test::ClientWindow client;
  ASSERT_TRUE(client.ready()) << client.failure();
  client.frame();
  ClientApp& app = client.app();
  ASSERT_TRUE(app.gen2_routing);
  // Routing is active through a worker, and the route service has not confirmed a stop.
  auto routing = [&app] {
    // Sets the state again before the frames that depend on it, because the app works on the same
    // controller while it draws and could change these flags.
    auto& controller = app.gen2_routing->controller;
    // The channel is created once and then kept, so a command the app has written to it is still
    // there to be read below.
    if (!controller.worker_channel) {
      controller.worker_channel = std::make_shared<client_core::Gen2CommandChannel>();
    }
    controller.routing_active = true;
    controller.stop_confirmed = false;
    controller.ever_acknowledged = true;
  };
  routing();
  client.window().press_close_button();
  client.frame();
  ASSERT_TRUE(app.close_started_at);
  // A copy, since the test later moves the stored time and still needs the true start.
  const auto started = *app.close_started_at;
  EXPECT_FALSE(client.window().close_requested());
  EXPECT_TRUE(client.drawn("Stopping game routing\u2026"));
  // The worker is told to stop routing, and by when: 13 s after the close began.
  {
    auto& controller = app.gen2_routing->controller;
    EXPECT_EQ(controller.close_deadline, started + std::chrono::seconds(13));
    // Reads the command from the worker's end of the channel, which shows that the order was
    // really passed on and not just noted in the controller.
    const auto told = controller.worker_channel->read().command;
    EXPECT_FALSE(told.routing_wanted);
    EXPECT_EQ(told.stop_deadline, started + std::chrono::seconds(13));
  }
  // A second press keeps the first start.
  routing();
  client.window().press_close_button();
  client.frame();
  // If a second press restarted the clock, a player pressing again and again would keep putting
  // off the end of the wait.
  EXPECT_EQ(app.close_started_at, started);
  EXPECT_FALSE(client.window().close_requested());
  EXPECT_TRUE(client.drawn("Closing Quorvan"));
  // Ten seconds of waiting bring the window back to the player, once.
  auto& controller = app.gen2_routing->controller;
  // Fatal, because the time is moved back through this optional just below.
  ASSERT_TRUE(controller.closing_window_since);
  EXPECT_FALSE(controller.closing_window_restored);
  *controller.closing_window_since -= std::chrono::seconds(10);
  routing();
  client.frame();
  // The flag was false before the time was moved, so this frame is the one that set it. It stays
  // set, which is how the window is brought back once and not in each later frame.
  EXPECT_TRUE(controller.closing_window_restored);
  // The 15 s have passed without a confirmation.
  app.close_started_at = started - std::chrono::seconds(16);
  // Routing is still active and unconfirmed, so the elapsed time of 16 s against the limit of 15 s
  // is what ends the wait.
  routing();
  client.frame();
  EXPECT_TRUE(app.unconfirmed_stop_recorded);
  EXPECT_EQ(app.last_error, std::string(kRoutingStopUnconfirmed));
  // The window stays open for this frame, which draws the message; the request to close follows in
  // the next one, checked at the end.
  EXPECT_FALSE(client.window().close_requested());
  EXPECT_TRUE(client.drawn("Routing stop unconfirmed."));
  std::ifstream in(client.local_app_data() / "Quorvan" / "last-quit-unconfirmed.txt");
  std::string line;
  // The marker's wording is checked around the time in the middle, which differs from run to run.
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_TRUE(line.starts_with("Routing stop unconfirmed when Quorvan closed (unix time ")) << line;
  EXPECT_TRUE(line.ends_with(").")) << line;
  // With the unconfirmed stop recorded and shown, one further frame lets the window close although
  // no confirmation came.
  client.frame();
  EXPECT_TRUE(client.window().close_requested());
}

}  // namespace
}  // namespace quorvan::client_gui
