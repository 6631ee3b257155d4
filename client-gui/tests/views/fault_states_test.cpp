// What a signed-in player sees on a game's page when routing cannot go on: the route service
// stopped, the backend down or too slow to answer, a start the route service refused. Each
// state is reached through the window's own work (its worker, its requests), and a screenshot
// of each is kept for a person to judge.

#include <gtest/gtest.h>

#include <fstream>

#include "client_core/games/saved_games.hpp"
#include "platform/model/service_manager.hpp"
#include "support/client_window.hpp"
#include "testing/fixtures/fixture_account_backend.hpp"
#include "testing/fixtures/fixture_backend.hpp"
#include "api_types/pipe/gen2_pipe.hpp"

namespace quorvan::client_gui {
namespace {

namespace fs = std::filesystem;
namespace p = platform;
using namespace std::chrono_literals;
using quorvan::testing::FixtureAccountBackend;
using quorvan::testing::FixtureBackend;
using quorvan::testing::FixtureRouteKnobs;

api_types::GameCatalogResponse one_game() {
  api_types::GameCatalogResponse out;
  out.version = 1;
  out.updated_at = 1700000000;
  api_types::GameCatalogEntry entry;
  entry.slug = "dota2";
  entry.display_name = "Dota 2";
  entry.id = "id-dota2";
  entry.executables = {"dota2.exe"};
  entry.process_matchers = {{"dota2.exe", {}, {}, {}, "Valve", {}}};
  out.games.push_back(entry);
  return out;
}

constexpr const char* kUnreachableAdvice =
    "Check that this PC is online. Quorvan keeps trying on its own and routes your game as soon "
    "as it gets through.";

class FaultStatesTest : public ::testing::Test {
 protected:
  ClientAppConfig config() {
    ClientAppConfig c = test::ClientWindow::backend_config();
    const std::string base = "https://127.0.0.1:" + std::to_string(backend.port()) + "/";
    c.backend->api_base = base;
    c.backend->routing_api_base = base;
    c.backend->trusted_roots_pem = backend.ca_pem();
    return c;
  }

  // Signs in through the form and waits for the catalogue.
  void sign_in(test::ClientWindow& client) {
    account.set_games(one_game(), std::nullopt);
    client.frame();
    ClientApp& app = client.app();
    app.sign_in_email = "a@b.c";
    app.sign_in_password = "pw";
    app.submit_sign_in();
    ASSERT_TRUE(client.frames_until([&] { return app.account.has_value(); }))
        << app.error_text.value_or("");
    ASSERT_TRUE(client.frames_until([&] { return !app.view_state.catalogue_games.empty(); }));
  }

  // Puts Dota 2 in My games at a place its publisher signed, and opens its page.
  void add_and_open_game(test::ClientWindow& client) {
    ClientApp& app = client.app();
    fs::create_directories(client.root() / "D" / "games" / "dota2");
    std::ofstream(client.root() / "D" / "games" / "dota2" / "dota2.exe") << "game";
    auto& routing = app.view_state.settings.auto_routing;
    ASSERT_TRUE(client_core::add_saved_game(routing, "dota2", 1));
    routing.games.at("dota2").locations.push_back(
        {"d:\\games\\dota2\\dota2.exe", "Valve", client_core::LocationSource::publisher, 1});
    client.frame();
    auto card = client.drawn("Dota 2");
    ASSERT_TRUE(card);
    client.click(*card);
    client.frame();
  }

  FixtureBackend backend;
  FixtureAccountBackend account{backend};
};

// The player's state after the fault: the sidebar's routing line carries the text for what
// went wrong and says that Quorvan keeps trying; the game's page says it is not routed.
TEST_F(FaultStatesTest, EachFaultShowsItsTextOnTheGamesPage) {
  struct Case {
    std::string name;
    // Before the game is added: makes the fault.
    std::function<void(test::ClientWindow&, std::optional<test::ManagerProcess>&)> arrange;
    std::string line;
    // What the player can do about it, under the line on the game's page.
    std::string advice;
  };
  const std::vector<Case> cases = {
      {"game-page-service-stopped",
       [](test::ClientWindow& client, std::optional<test::ManagerProcess>& manager) {
         // The route service is installed and stopped.
         manager.emplace(client.root(), QUORVAN_BINARY_DIR "/platform/service-manager");
         ASSERT_TRUE(manager->ready());
         auto scm = p::ServiceManagerClient::open();
         ASSERT_TRUE(scm.ok());
         p::ServiceConfig config;
         config.binary_path = QUORVAN_TEST_SERVICE;
         config.sid_type = p::service::kSidTypeNone;
         ASSERT_TRUE(scm->create_service(api_types::kRouteServiceName, config).ok());
       },
       "Game routing is off \u2014 your games connect directly. Retrying\u2026",
       "Quorvan's routing service isn't running on this PC. Restart your PC to start it again, or "
       "run Quorvan setup again to repair it."},
      {"game-page-backend-slow",
       [this](test::ClientWindow&, std::optional<test::ManagerProcess>&) {
         account.set_knobs(FixtureAccountBackend::kDeviceRegister, FixtureRouteKnobs::stalled());
       },
       "Can't reach Quorvan. Retrying\u2026", kUnreachableAdvice},
      // Last: the backend stays down.
      {"game-page-backend-down",
       [this](test::ClientWindow&, std::optional<test::ManagerProcess>&) { backend.stop(); },
       "Can't reach Quorvan. Retrying\u2026", kUnreachableAdvice},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<test::ManagerProcess> manager;
    test::ClientWindow client(config());
    ASSERT_TRUE(client.ready()) << client.failure();
    sign_in(client);
    c.arrange(client, manager);
    add_and_open_game(client);
    ClientApp& app = client.app();
    ASSERT_TRUE(client.frames_until([&] { return app.gen2_status_text == c.line; }))
        << app.gen2_status_text;
    client.frame();
    EXPECT_TRUE(client.drawn(c.line)) << "the routing line in the sidebar";
    EXPECT_TRUE(client.drawn(c.line, 1)) << "the routing line under the game's header";
    EXPECT_TRUE(client.drawn("Retrying"));
    EXPECT_TRUE(client.drawn(c.advice)) << "what the player can do";
    test::keep_screenshot(client.capture(), c.name);
  }
}

}  // namespace
}  // namespace quorvan::client_gui
