// What a player reads of a routed game: the sidebar's routing line, the game page's status, the
// route map's state and chain, the live connection card and the game's card in My games. Each
// state is one route service reply as the worker hands it to the window, with the route map's
// own estimates beside it; a screenshot of each is kept for a person to judge.

#include <gtest/gtest.h>

#include <fstream>

#include "client_core/routing/gen2_worker_link.hpp"
#include "client_core/games/saved_games.hpp"
#include "client_gui/gen2_routing_view.hpp"
#include "client_gui/views/route_panel.hpp"
#include "support/client_window.hpp"

namespace quorvan::client_gui {
namespace {

namespace cc = client_core;
namespace fs = std::filesystem;
using api_types::V1Gen2MapDestination;
using api_types::V1Gen2Notice;
using api_types::V1Gen2RelayMetrics;

constexpr const char* kSydney = "syd-gen2-prod-01";

// The window's runtime host with the test in the worker's place: the worker's updates are the
// ones the test publishes, and no route service is asked.
class StandInWorkerHost final : public cc::Gen2ControllerHost {
 public:
  explicit StandInWorkerHost(std::unique_ptr<cc::Gen2ControllerHost> runtime)
      : runtime_(std::move(runtime)) {}
  bool start_worker(std::shared_ptr<cc::Gen2CommandChannel> commands,
                    std::shared_ptr<cc::Gen2UpdateSlot> outcomes) override {
    commands_ = std::move(commands);
    outcomes_ = std::move(outcomes);
    return true;
  }
  void start_service_watcher(std::shared_ptr<std::mutex>, std::shared_ptr<cc::ServiceWatch>,
                             std::shared_ptr<std::atomic<std::uint8_t>>) override {}
  void start_stop_follow_up() override {}
  void run_blocking(std::function<void()> job) override { runtime_->run_blocking(std::move(job)); }
  void repaint_after(cc::Gen2Duration delay) override { runtime_->repaint_after(delay); }
  std::function<void()> repaint_handle() override { return runtime_->repaint_handle(); }

  cc::Gen2UpdateSlot* outcomes() const { return outcomes_.get(); }

 private:
  std::unique_ptr<cc::Gen2ControllerHost> runtime_;
  std::shared_ptr<cc::Gen2CommandChannel> commands_;
  std::shared_ptr<cc::Gen2UpdateSlot> outcomes_;
};

api_types::GameCatalogEntry dota() {
  api_types::GameCatalogEntry entry;
  entry.slug = "dota2";
  entry.display_name = "Dota 2";
  entry.id = "id-dota2";
  entry.executables = {"dota2.exe"};
  entry.process_matchers = {{"dota2.exe", {}, {}, {}, "Valve", {}}};
  return entry;
}

class RoutingFiguresTest : public ::testing::Test {
 protected:
  // Signed in with Dota 2 in My games at a place its publisher signed, routing started with the
  // test as its worker, and the game's page open.
  void SetUp() override {
    ASSERT_TRUE(client.ready()) << client.failure();
    client.frame();
    ClientApp& app = client.app();
    ASSERT_TRUE(app.gen2_routing);
    auto stand_in = std::make_unique<StandInWorkerHost>(std::move(app.gen2_routing->host));
    host = stand_in.get();
    app.gen2_routing->host = std::move(stand_in);
    // The reply's service instance runs: its process proof is the worker's part.
    app.gen2_routing->controller.session_current = [](const cc::Gen2ServiceSession&) {
      return true;
    };
    app.account = api_types::AccountResponse{"player@example.test", false};
    take_game_catalogue(app, {dota()});
    fs::create_directories(client.root() / "D" / "games" / "dota2");
    std::ofstream(client.root() / "D" / "games" / "dota2" / "dota2.exe") << "game";
    auto& routing = app.view_state.settings.auto_routing;
    ASSERT_TRUE(cc::add_saved_game(routing, "dota2", 1));
    routing.games.at("dota2").locations.push_back(
        {"d:\\games\\dota2\\dota2.exe", "Valve", cc::LocationSource::publisher, 1});
    ASSERT_TRUE(client.frames_until([&] {
      const auto& c = app.gen2_routing->controller;
      return host->outcomes() != nullptr && c.routing_active && !c.selection.empty();
    }));
    app.view_state.page_origin = Page::MyGames;
    app.view_state.opened_game = "dota2";
    app.view_state.page = Page::Game;
  }

  // The route service's reply with `notice`: the game set up and waiting for its restart.
  void reply(const V1Gen2Notice& notice) {
    api_types::V1Gen2Acknowledgement ack;
    api_types::V1Gen2ApplicationStatus application;
    application.slug = "dota2";
    application.application = std::array<std::uint8_t, 32>{1};
    application.status.value = api_types::V1Gen2TcpReadyRestartRequired{1, 1, 1, 60'000, {}};
    ack.applications = {application};
    ack.notice = notice;
    cc::Gen2ServiceSession session;
    session.acknowledgement = std::move(ack);
    host->outcomes()->publish(cc::gen2_update::StatusReply{session},
                              client.app().gen2_routing->controller.selection_revision);
  }

  // Frames with the reply fresh in each, the pointer away from the window.
  void show(const V1Gen2Notice& notice) {
    for (int i = 0; i < 3; ++i) {
      reply(notice);
      client.frame(SynthesisedInput{std::pair{-100.0F, -100.0F}, false, "", false});
    }
  }

  bool shown(std::string_view text) const { return client.drawn(text).has_value(); }

  test::ClientWindow client;
  StandInWorkerHost* host = nullptr;
};

// The sidebar, the game page, its route map and live card and the game's card read one reply:
// "Relay connected" stands only where the reply holds a reply routed through a relay, the map
// shows that chain, and relay figures are drawn only where they were measured.
TEST_F(RoutingFiguresTest, TheStatusTheMapAndTheFiguresReadOneReplyAndAgree) {
  struct Case {
    std::string name;
    V1Gen2Notice notice;
    std::string line;   // the sidebar's routing line
    std::string state;  // the game page's status, and the game's card in My games
    // The route map's estimate of the game server's leg, once the relay has measured it.
    std::optional<std::uint32_t> server_leg_ms;
    std::vector<std::string> shown;
    std::vector<std::string> not_shown;
  };
  V1Gen2Notice relay_only;
  relay_only.relay_quality = {{"dota2", V1Gen2RelayMetrics{23, 2, 0}}};
  // Before the service measured the path its figures are marked absent.
  V1Gen2Notice no_figures_yet;
  no_figures_yet.udp_routes["dota2"] =
      V1Gen2MapDestination{7, std::nullopt, {kSydney}, V1Gen2RelayMetrics{0, std::nullopt, 1001}};
  V1Gen2Notice measured;
  measured.udp_routes["dota2"] =
      V1Gen2MapDestination{7, std::nullopt, {kSydney}, V1Gen2RelayMetrics{23, 3, 5}};
  measured.relay_quality = {{"dota2", V1Gen2RelayMetrics{23, 3, 5}}};
  const std::vector<Case> cases = {
      // The relay connection is measured but the game got no reply through it.
      {"routing-relay-without-game-reply", relay_only, "Ready to route Dota 2",
       "Checking connection", std::nullopt,
       {"Waiting for a routed game reply"},
       {"Relay connected", "Relay connected for Dota 2", "Confirmed by recent UDP replies",
        "Live connection"}},
      // A routed reply, its first leg estimated, no relay figures yet: the total stays
      // unmeasured while the game server's leg is, and no ping reads 0 ms.
      {"routing-reply-before-relay-figures", no_figures_yet, "Relay connected for Dota 2",
       "Relay connected", std::nullopt,
       {"Confirmed by recent UDP replies", "\u2500 20 ms \u2500", "Est. total   Unmeasured"},
       {"Waiting for a routed game reply", "Live connection", "0 ms", "100.1%",
        "Relay connected \u00B7 0 ms relay"}},
      {"routing-reply-with-relay-figures", measured, "Relay connected for Dota 2",
       "Relay connected \u00B7 23 ms relay", 4,
       {"Confirmed by recent UDP replies", "Est. total   24 ms", "Live connection", "23 ms",
        "3 ms", "0.5%"},
       {"Waiting for a routed game reply"}},
  };
  auto& map = client.app().view_state.route_map;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientApp& app = client.app();
    app.view_state.page = Page::Game;
    show(c.notice);
    // The route map's own estimates, as its task delivers them.
    map.latencies = {};
    map.latencies.client_relay_ms[kSydney] = 20;
    if (c.server_leg_ms) map.latencies.relay_destination_ms[kSydney] = *c.server_leg_ms;
    show(c.notice);
    EXPECT_EQ(app.gen2_status_text, c.line);
    EXPECT_TRUE(shown(c.line)) << "the routing line in the sidebar";
    const std::string header = c.state.substr(0, c.state.find(" \u00B7 "));
    EXPECT_TRUE(shown(header)) << "the game page's status";
    for (const auto& text : c.shown) EXPECT_TRUE(shown(text)) << text;
    for (const auto& text : c.not_shown) EXPECT_FALSE(shown(text)) << text;
    // Scrolled to the end, as a player would to see the live card whole.
    client.frame(SynthesisedInput{std::pair{560.0F, 400.0F}, false, "", false, -20});
    reply(c.notice);
    client.frame(SynthesisedInput{std::pair{-100.0F, -100.0F}, false, "", false});
    test::keep_screenshot(client.capture(), c.name);

    app.view_state.page = Page::MyGames;
    show(c.notice);
    EXPECT_TRUE(shown(c.state)) << "the game's card in My games";
    for (const auto& text : c.not_shown) EXPECT_FALSE(shown(text)) << text;
  }
}

}  // namespace
}  // namespace quorvan::client_gui
