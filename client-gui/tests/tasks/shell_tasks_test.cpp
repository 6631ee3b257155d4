// The tasks the window's shell starts on its own once someone is signed in: the relay network
// with its route estimates, the account refresh, and the Tolvar game page's battle ping.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "api_types/status/service_command.hpp"
#include "api_types/status/service_status.hpp"
#include "client_core/games/library_operations.hpp"
#include "client_core/games/saved_games.hpp"
#include "platform/files/foreign_file.hpp"
#include "support/client_window.hpp"
#include "testing/fixtures/fixture_account_backend.hpp"
#include "testing/fixtures/fixture_backend.hpp"
#include "testing/run_coroutine.hpp"
#include "testing/processes/spawned_program.hpp"

namespace quorvan::client_gui {
namespace {

namespace fs = std::filesystem;
using quorvan::testing::FixtureAccountBackend;
using quorvan::testing::FixtureBackend;
using quorvan::testing::FixtureRequest;
using quorvan::testing::FixtureResponse;
using quorvan::testing::FixtureRouteKnobs;
using quorvan::testing::FixtureScheme;
using quorvan::testing::run_coroutine;

class ShellTasksTest : public ::testing::Test {
 protected:
  ClientAppConfig config() {
    ClientAppConfig c = test::ClientWindow::backend_config();
    const std::string base = "https://127.0.0.1:" + std::to_string(backend.port()) + "/";
    c.backend->api_base = base;
    c.backend->routing_api_base = base;
    c.backend->trusted_roots_pem = backend.ca_pem();
    return c;
  }

  void sign_in(test::ClientWindow& client) {
    client.frame();
    client.app().sign_in_email = "a@b.c";
    client.app().sign_in_password = "pw";
    client.app().submit_sign_in();
    ASSERT_TRUE(client.frames_until([&] { return client.app().account.has_value(); }))
        << client.app().error_text.value_or("");
    // The start-up route check covers the views until it has its answer.
    ASSERT_TRUE(client.frames_until([&] {
      return std::holds_alternative<startup_check_job::Done>(client.app().startup_check);
    }));
  }

  FixtureBackend backend;
  FixtureAccountBackend account{backend};
};

api_types::RelayNetwork network_of(std::size_t routes) {
  api_types::RelayNetwork network;
  for (std::size_t i = 0; i < routes; ++i) {
    network.enabled_routes.push_back("route-" + std::to_string(i));
  }
  return network;
}

// Signed in, the shell loads the relay network at once and, in the same first pass, one
// estimate per enabled route, never more than six asked at a time. The fixture's network carries
// a member the client does not list, which it skips.
TEST_F(ShellTasksTest, ASignInLoadsTheRelayNetworkWithAnEstimateOfEveryEnabledRoute) {
  account.set_relay_network(network_of(13));
  account.hold_estimates(6, 13);
  api_types::RouteEstimateResponse slow;
  slow.route_id = "route-4";
  slow.available = false;
  account.set_route_estimate(slow);
  test::ClientWindow client(config());
  ASSERT_TRUE(client.ready()) << client.failure();
  sign_in(client);
  ClientApp& app = client.app();
  ASSERT_TRUE(
      client.frames_until([&] { return app.network_map.route_estimates.size() == 13; }, 400));
  EXPECT_EQ(app.network_map.network.enabled_routes.size(), 13u);
  EXPECT_EQ(account.requests(FixtureAccountBackend::kRouteEstimate), 13u);
  EXPECT_EQ(account.peak_estimates_in_flight(), 6u);
  // A route its estimate calls unavailable has its estimate and no latency.
  EXPECT_FALSE(app.network_map.route_estimates.at("route-4").available);
  EXPECT_FALSE(app.network_map.route_latency_ms.contains("route-4"));
  EXPECT_EQ(app.network_map.route_latency_ms.at("route-0"), 30u);
  EXPECT_FALSE(app.network_map_running);

  // A sign-out forgets the network; what a task of the old session brings is not taken.
  app.sign_out();
  EXPECT_TRUE(app.network_map.network.enabled_routes.empty());
}

// Opening Settings, which shows the account, reads it again; a busy account server keeps the
// player signed in and says so.
TEST_F(ShellTasksTest, OpeningSettingsRefreshesTheAccountAndABusyReplyKeepsTheSignIn) {
  test::ClientWindow client(config());
  ASSERT_TRUE(client.ready()) << client.failure();
  sign_in(client);
  ClientApp& app = client.app();
  client.frame();
  const auto before = account.requests(FixtureAccountBackend::kAccount);
  account.set_knobs(FixtureAccountBackend::kAccount, FixtureRouteKnobs::refuse(429));
  auto settings = client.drawn("Settings");
  ASSERT_TRUE(settings);
  client.click(*settings);
  client.frame();
  ASSERT_EQ(app.view_state.page, Page::Settings);
  ASSERT_TRUE(client.frames_until([&] {
    return account.requests(FixtureAccountBackend::kAccount) > before &&
           !app.account_refresh_running;
  }, 400));
  EXPECT_EQ(account.requests(FixtureAccountBackend::kAccount), before + 1);
  EXPECT_TRUE(app.account);
  ASSERT_TRUE(app.routing_notice);
  EXPECT_EQ(app.routing_notice->rfind("Quorvan account is busy (HTTP 429 Too Many Requests)", 0),
            0u)
      << *app.routing_notice;
  EXPECT_TRUE(app.routing_notice->ends_with(". You're still signed in."));
}

// The Tolvar game page polls the game's own log: a ping line the game appends shows as its
// battle ping.
TEST_F(ShellTasksTest, TheTolvarGamePageShowsTheBattlePingTheGameLogged) {
  api_types::GameCatalogEntry tolvar;
  tolvar.slug = "tolvar";
  tolvar.display_name = "Tolvar";
  tolvar.id = "id-tolvar";
  tolvar.executables = {"tolvar.exe"};
  api_types::GameCatalogResponse games;
  games.version = 1;
  games.updated_at = 1700000000;
  games.games = {tolvar};
  account.set_games(games, std::nullopt);
  test::ClientWindow client(config());
  ASSERT_TRUE(client.ready()) << client.failure();
  sign_in(client);
  ClientApp& app = client.app();
  ASSERT_TRUE(client.frames_until([&] { return app.game_list_checked_at.has_value(); }, 400))
      << app.game_list_error.value_or("");
  auto folder = platform::local_app_data_low_dir();
  ASSERT_TRUE(folder);
  const fs::path log = *folder / "Morvel/Tolvar/Player.log";
  fs::create_directories(log.parent_path());
  std::ofstream(log) << "[Network] ConnectUpdater.GetPing completed id=battle address=8.8.8.8 "
                        "ping=99\n";

  ASSERT_TRUE(client_core::add_saved_game(app.view_state.settings.auto_routing, "tolvar", 1));
  app.view_state.page = Page::Game;
  app.view_state.page_origin = Page::MyGames;
  app.view_state.opened_game = "tolvar";
  // The first pass takes the log from its end: the older line never shows.
  ASSERT_TRUE(client.frames_until([&] {
    return app.view_state.game_ping->worker_started_at && !app.view_state.game_ping->worker;
  }, 400));
  EXPECT_FALSE(client.drawn("Tolvar battle ping  99 ms"));
  std::ofstream(log, std::ios::app)
      << "[Network] ConnectUpdater.GetPing completed id=battle address=8.8.8.8 ping=42\n";
  // The next pass comes 10 s after the first.
  ASSERT_TRUE(client.frames_until(
      [&] { return client.drawn("Tolvar battle ping  42 ms").has_value(); }, 400));
}

// The game itself, started by the player while its page is open: the page shows the battle ping
// the game logs, and after the game restarts (its log begun afresh) the ping of the new run.
TEST_F(ShellTasksTest, TheTolvarPageShowsThePingOfTheRunningGameAcrossARestart) {
  api_types::GameCatalogEntry tolvar;
  tolvar.slug = "tolvar";
  tolvar.display_name = "Tolvar";
  tolvar.id = "id-tolvar";
  tolvar.executables = {"tolvar.exe"};
  api_types::GameCatalogResponse games;
  games.version = 1;
  games.updated_at = 1700000000;
  games.games = {tolvar};
  account.set_games(games, std::nullopt);
  test::ClientWindow client(config());
  ASSERT_TRUE(client.ready()) << client.failure();
  sign_in(client);
  ClientApp& app = client.app();
  ASSERT_TRUE(client.frames_until([&] { return app.game_list_checked_at.has_value(); }, 400))
      << app.game_list_error.value_or("");
  ASSERT_TRUE(client_core::add_saved_game(app.view_state.settings.auto_routing, "tolvar", 1));
  app.view_state.page = Page::Game;
  app.view_state.page_origin = Page::MyGames;
  app.view_state.opened_game = "tolvar";
  // The page's first pass finds no log: the game has not run yet.
  ASSERT_TRUE(client.frames_until([&] {
    return app.view_state.game_ping->worker_started_at && !app.view_state.game_ping->worker;
  }, 400));
  EXPECT_FALSE(app.view_state.game_ping->last_ping_at);

  const auto play = [&](int ping) {
    auto game = std::make_unique<quorvan::testing::SpawnedProgram>(std::vector<std::string>{
        QUORVAN_TOLVAR_GAME, "8.8.4.4", std::to_string(ping), "120"});
    EXPECT_EQ(game->line(),
              "logging to " +
                  (*platform::local_app_data_low_dir() / "Morvel/Tolvar/Player.log").string());
    return game;
  };
  auto game = play(57);
  ASSERT_TRUE(client.frames_until(
      [&] { return client.drawn("Tolvar battle ping  57 ms").has_value(); }, 2000));
  test::keep_screenshot(client.capture(), "tolvar-battle-ping");
  std::vector<std::string> output;
  EXPECT_EQ(game->stop(output), 0);
  // The restarted game begins a new log, shorter than the one read so far.
  game = play(63);
  ASSERT_TRUE(client.frames_until(
      [&] { return client.drawn("Tolvar battle ping  63 ms").has_value(); }, 2000));
}

// While a first-generation connection runs, the shell asks the route service for its status.
// The shipped client's local command base reaches no service: the failure reaches the route
// panel, a connected route shows as interrupted with the failure's text, and no snapshot is made.
TEST_F(ShellTasksTest, AConnectionsStatusRefreshThatReachesNoServiceInterruptsIt) {
  test::ClientWindow client(config());
  ASSERT_TRUE(client.ready()) << client.failure();
  sign_in(client);
  ClientApp& app = client.app();
  app.simple_layout = true;
  app.legacy_connection.phase = client_core::ConnectionPhase::Connecting;
  app.status_summary.state = ConnectionState::connected;
  ASSERT_TRUE(client.frames_until(
      [&] { return app.status_summary.state == ConnectionState::interrupted; }, 400));
  ASSERT_TRUE(app.error_text);
  EXPECT_FALSE(app.error_text->empty());
  client.frame();
  test::keep_screenshot(client.capture(), "status-refresh-unreachable");
  EXPECT_TRUE(client.drawn(*app.error_text)) << *app.error_text;
  EXPECT_FALSE(app.service_snapshot);
  EXPECT_FALSE(app.status_poll_running);
}

// A route service that answers: the refresh sends "status", the route client takes the status
// in, and its snapshot and summary reach the views.
TEST_F(ShellTasksTest, AConnectionsStatusRefreshBringsTheServicesSnapshotToTheViews) {
  FixtureBackend local(FixtureScheme::http);
  std::mutex mutex;
  std::vector<api_types::V1ServiceCommand> commands;
  // A running route whose route set asks for an exit group's ticket.
  api_types::V1ServiceStatus status;
  status.state = "active";
  status.game_slug = "test-game";
  api_types::V1RouteSetStatus set;
  set.route_set_id = "rs-1";
  api_types::V1GroupRequest group;
  group.seq = 4;
  group.exit_region_id = "fra";
  set.group_requests.push_back(group);
  status.route_set = set;
  local.route("POST", "/v1/command", [&](const FixtureRequest& request) {
    std::lock_guard lock(mutex);
    commands.push_back(api_types::read_v1_service_command(request.body).value());
    FixtureResponse reply;
    reply.body = api_types::write_v1_service_status_json(status);
    return reply;
  });
  test::ClientWindow client(config());
  ASSERT_TRUE(client.ready()) << client.failure();
  sign_in(client);
  ClientApp& app = client.app();
  {
    auto held = run_coroutine(app.shared_context->lock());
    held->local_service_base =
        *route_rules::parse_api_url("http://127.0.0.1:" + std::to_string(local.port()) + "/");
    held->device_id = "device-1";
  }
  app.legacy_connection.phase = client_core::ConnectionPhase::Connecting;
  app.status_summary.state = ConnectionState::connecting;
  ASSERT_TRUE(client.frames_until([&] { return app.service_snapshot.has_value(); }, 400));
  ASSERT_TRUE(client.frames_until([&] { return !app.status_poll_running; }, 400));
  EXPECT_EQ(app.status_summary.state, ConnectionState::connected);
  EXPECT_FALSE(app.error_text) << *app.error_text;
  // The route client took the status in and keyed the ticket request it asks for.
  {
    auto& cells = app.shared_context->unlocked().route_client.cells();
    std::lock_guard keys(cells.keys_lock);
    EXPECT_FALSE(cells.in_flight_request_keys.empty());
  }
  std::lock_guard lock(mutex);
  ASSERT_FALSE(commands.empty());
  for (const auto& command : commands) {
    EXPECT_EQ(command, api_types::V1ServiceCommand{api_types::V1ServiceCommand::Status{}});
  }
  local.stop();
}

// Resuming routing forgets the instances the player left to play direct, in the window's
// bookkeeping and in the saved settings, and lifts the pause; the retry waits go with them.
TEST_F(ShellTasksTest, ResumingRoutingForgetsTheDirectInstancesAndTheirRetries) {
  test::ClientWindow client(config());
  ASSERT_TRUE(client.ready()) << client.failure();
  sign_in(client);
  ClientApp& app = client.app();
  const client_core::Instance game{"zilo", 41, 1700000000};
  auto& tracker = app.route_status.direct_play;
  tracker.direct_instances = {game};
  tracker.in_flight = game;
  client_core::record_instance_route_failure(tracker, "zilo", "refused", 1000);
  ASSERT_EQ(tracker.retries.size(), 1u);
  auto& routing = app.view_state.settings.auto_routing;
  ASSERT_TRUE(save_direct_instances(tracker, routing));
  routing.paused = true;
  handle_view_command(app, view_command::ResumeRouting{});
  EXPECT_FALSE(routing.paused);
  EXPECT_TRUE(routing.direct_instances.empty());
  EXPECT_TRUE(client_core::tracked_direct_instances(tracker).empty());
  EXPECT_TRUE(tracker.retries.empty());
}

// Signing out is a disconnect in the connection intents' order: the route service is told to
// stop every intent up to the sign-out's own, then the backend that the device's session ended.
TEST_F(ShellTasksTest, SigningOutStopsTheRouteServiceUnderItsIntentThenTheDevicesSession) {
  FixtureBackend local(FixtureScheme::http);
  std::mutex mutex;
  std::vector<api_types::V1ServiceCommand> commands;
  local.route("POST", "/v1/command", [&](const FixtureRequest& request) {
    std::lock_guard lock(mutex);
    commands.push_back(api_types::read_v1_service_command(request.body).value());
    FixtureResponse reply;
    reply.body = api_types::write_v1_service_status_json(api_types::V1ServiceStatus{});
    return reply;
  });
  test::ClientWindow client(config());
  ASSERT_TRUE(client.ready()) << client.failure();
  sign_in(client);
  ClientApp& app = client.app();
  {
    auto held = run_coroutine(app.shared_context->lock());
    held->registered_device_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    held->local_service_base =
        *route_rules::parse_api_url("http://127.0.0.1:" + std::to_string(local.port()) + "/");
  }
  auto settings = client.drawn("Settings");
  ASSERT_TRUE(settings);
  client.click(*settings);
  client.frame();
  auto sign_out = client.drawn("Sign out");
  ASSERT_TRUE(sign_out);
  client.click(*sign_out);
  ASSERT_TRUE(client.frames_until([&] { return !app.account && !app.sign_out_in_flight; }, 400));
  EXPECT_FALSE(app.last_error) << *app.last_error;
  EXPECT_EQ(account.requests(FixtureAccountBackend::kSessionStop), 1u);
  ASSERT_TRUE(app.route_client);
  const std::uint64_t intent = app.route_client->cells().connection_intent_order.load();
  EXPECT_NE(intent, 0u);
  std::lock_guard lock(mutex);
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0],
            api_types::V1ServiceCommand{api_types::V1ServiceCommand::StopIntent{intent}});
  local.stop();
}

// The shipped client's local command base reaches no route service: signing out still ends the
// device's session with the backend and shows no failure for the stop nobody could answer.
TEST_F(ShellTasksTest, WithoutAnAnsweringRouteServiceSigningOutStillEndsTheDevicesSession) {
  test::ClientWindow client(config());
  ASSERT_TRUE(client.ready()) << client.failure();
  sign_in(client);
  ClientApp& app = client.app();
  {
    auto held = run_coroutine(app.shared_context->lock());
    held->registered_device_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  }
  handle_view_command(app, view_command::SignOut{});
  ASSERT_TRUE(client.frames_until([&] { return !app.account && !app.sign_out_in_flight; }, 400));
  EXPECT_FALSE(app.last_error) << *app.last_error;
  EXPECT_EQ(account.requests(FixtureAccountBackend::kSessionStop), 1u);
}

// While the sign-out waits for routing to stop, its button is disabled from the next frame on, so
// the player sees the click taken; the sign-out goes on once the stop is confirmed.
TEST_F(ShellTasksTest, WhileTheSignOutWaitsForRoutingToStopItsButtonShowsItBusy) {
  test::ClientWindow client(config());
  ASSERT_TRUE(client.ready()) << client.failure();
  sign_in(client);
  ClientApp& app = client.app();
  auto settings = client.drawn("Settings");
  ASSERT_TRUE(settings);
  client.click(*settings);
  client.frame();
  ASSERT_TRUE(app.gen2_routing);
  // Routing that has not yet confirmed its stop.
  app.gen2_routing->controller.stop_confirmed = false;
  auto sign_out = client.drawn("Sign out");
  ASSERT_TRUE(sign_out);
  ASSERT_TRUE(sign_out->enabled);
  client.click(*sign_out);
  client.frame();
  ASSERT_TRUE(app.signing_out);
  auto waiting = client.drawn("Sign out");
  ASSERT_TRUE(waiting);
  EXPECT_FALSE(waiting->enabled);
  EXPECT_TRUE(app.account);
  app.gen2_routing->controller.stop_confirmed = true;
  ASSERT_TRUE(client.frames_until([&] { return !app.account && !app.sign_out_in_flight; }, 400));
}

}  // namespace
}  // namespace quorvan::client_gui
