// road-client: the client's step of the game road, on the road's installed machine root (named by
// QUORVAN_MACHINE_ROOT, whose "Quorvan/client-backend.txt" names the road's fixture backend). It
// claims the session's single instance as the client's start does, opens the client's own window
// and application on a virtual display of its own and drives them
// as a player would, by synthesised pointer and key input between frames: signs in through the
// form, adds the game named on the command line to My games from Browse games, and follows the
// routing view's status line until it reads "Relay connected for <name>" (or begins with the
// STATUS given) or the time is up; then closes the window as the player does, which waits for
// the route service's stop confirmation.
//
//   road-client OUT_DIR GAME_NAME SECONDS [STATUS]
//
// Each stage prints "client: <stage>: ok ..." or "client stops at <stage>: <why>"; every distinct
// status line, and every routing failure, is printed as it appears. Screenshots of the signed-in
// window, of the status, of the route map naming the relays of the game's latest routed UDP reply
// (its Automatic chain) and of the live connection panel are written to
// OUT_DIR as PNG files. With QUORVAN_ROAD_TOLVAR_PING set to the milliseconds a running Tolvar
// logs, it then opens Tolvar's page and waits for that battle ping (client-game-ping.png). After
// the sign-in it requires the relay network with an estimate for each enabled route, and before
// closing it opens Settings, which reads the account again (client-account.png). Exit status 0 only when the status line read as wanted (and, for a
// connected relay, the route map named its relays) and the window
// closed on the route service's confirmation.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client_core/redaction.hpp"
#include "client_core/routing/relay_sites.hpp"
#include "client_gui/client_app.hpp"
#include "client_gui/gen2_frame_seams.hpp"
#include "client_gui/gen2_routing_view.hpp"
#include "client_gui/window/gui_window.hpp"
#include "client_gui/widgets/png_writer.hpp"
#include "client_gui/window/single_instance.hpp"
#include "testing/processes/xvfb_display.hpp"

namespace {

using namespace quorvan;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class Driver {
 public:
  Driver(client_gui::GuiWindow& window, client_gui::ClientApp& app) : window_(window), app_(app) {}

  void frame(std::optional<client_gui::SynthesisedInput> input = std::nullopt) {
    if (input) window_.synthesise(std::move(*input));
    window_.draw_frame([this](client_gui::GuiWindow& w) { client_gui::run_client_frame(app_, w); });
  }

  const std::vector<client_gui::DrawnText>& drawn_texts() const { return window_.drawn_texts(); }

  std::optional<client_gui::DrawnText> drawn(std::string_view text, int n = 0) const {
    for (const auto& item : window_.drawn_texts()) {
      if (item.text == text && n-- == 0) return item;
    }
    return std::nullopt;
  }

  void click(const client_gui::DrawnText& item) {
    std::pair<float, float> centre{(item.left + item.right) / 2, (item.top + item.bottom) / 2};
    frame(client_gui::SynthesisedInput{centre, false, "", false});
    frame(client_gui::SynthesisedInput{centre, true, "", false});
    frame(client_gui::SynthesisedInput{centre, false, "", false});
  }

  void type(std::string_view characters) {
    frame(client_gui::SynthesisedInput{std::nullopt, false, std::string(characters), false});
    frame();
  }

  // Frames after each event of the window (a task's message among them), and at least every
  // 200 ms, until `done` holds or `limit` has passed.
  bool frames_until(const std::function<bool()>& done, Clock::duration limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      window_.repaint_after(std::chrono::milliseconds(200));
      window_.wait_frame(
          [this](client_gui::GuiWindow& w) { client_gui::run_client_frame(app_, w); });
      if (done()) return true;
    }
    return false;
  }

  bool screenshot(const fs::path& file) const {
    const auto& captured = window_.last_capture();
    auto png =
        client_gui::encode_rgba_png(static_cast<std::uint32_t>(captured.width),
                                    static_cast<std::uint32_t>(captured.height), captured.rgba);
    if (!png) return false;
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(png->data()),
              static_cast<std::streamsize>(png->size()));
    return static_cast<bool>(out);
  }

 private:
  client_gui::GuiWindow& window_;
  client_gui::ClientApp& app_;
};

// The relays of the game's latest routed UDP reply, once the route service has reported one.
std::vector<std::string> latest_reply_relays(const client_gui::ClientApp& app) {
  const auto& games = app.view_state.settings.auto_routing.games;
  if (games.empty()) return {};
  const auto tables = client_gui::gen2_card_tables(app.gen2_routing.get(),
                                                   app.view_state.settings.auto_routing);
  const auto records = tables.routes.find(games.begin()->first);
  if (records == tables.routes.end() || records->second.empty()) return {};
  return records->second.front().relays;
}

// The route map in Automatic names each relay of the latest routed UDP reply by its site, in the
// chain row under the map (the row that starts with "Your PC"); why not, when it does not.
std::optional<std::string> check_route_map(Driver& client, const client_gui::ClientApp& app) {
  std::vector<std::string> relays;
  if (!client.frames_until(
          [&] {
            relays = latest_reply_relays(app);
            return !relays.empty();
          },
          std::chrono::seconds(20))) {
    return "the route service reported no relay of a routed UDP reply in 20 s";
  }
  client.frame();
  const auto row = client.drawn("Your PC");
  if (!row) return "the map shows no relay chain";
  std::string names;
  for (const auto& relay : relays) {
    const auto* site = client_core::relay_site_for_id(relay);
    if (site == nullptr) return "the reply came through \"" + relay + "\", which is no relay site";
    bool in_row = false;
    for (const auto& item : client.drawn_texts()) {
      in_row = in_row || (item.text == site->label && item.top < row->bottom &&
                          item.bottom > row->top && item.left > row->right);
    }
    if (!in_row) return "the chain does not name " + std::string(site->label);
    names += (names.empty() ? "" : ", ") + std::string(site->label);
  }
  if (client.drawn("Unknown relay")) return "the map names a relay \"Unknown relay\"";
  if (!client.drawn("Confirmed by recent UDP replies")) {
    return "the map does not say the chain was confirmed by recent UDP replies";
  }
  std::printf("client: route map: ok Automatic chain Your PC -> %s\n", names.c_str());
  std::fflush(stdout);
  return std::nullopt;
}

// The running Tolvar's own battle ping on its game page: Browse games, its page, Add to My
// games, then the ping line with the milliseconds the game logs; why not, when it does not show.
std::optional<std::string> check_game_ping(Driver& client, const std::string& ping) {
  const auto browse = client.drawn("Browse games");
  if (!browse) return "the sidebar shows no \"Browse games\"";
  client.click(*browse);
  if (!client.frames_until([&] { return client.drawn("Tolvar").has_value(); },
                           std::chrono::seconds(10))) {
    return "Browse games does not show Tolvar";
  }
  client.click(*client.drawn("Tolvar"));
  client.frame();
  if (auto add = client.drawn("Add to My games")) client.click(*add);
  if (!client.frames_until([&] { return client.drawn("Remove from My games").has_value(); },
                           std::chrono::seconds(10))) {
    return "Tolvar was not added to My games";
  }
  // The page reads the game's log every 10 s, from its end the first time.
  const std::string wanted = "Tolvar battle ping  " + ping + " ms";
  if (!client.frames_until([&] { return client.drawn(wanted).has_value(); },
                           std::chrono::seconds(40))) {
    return "the page does not show \"" + wanted + "\" in 40 s";
  }
  client.frame();
  std::printf("client: game ping: ok %s\n", wanted.c_str());
  std::fflush(stdout);
  return std::nullopt;
}

int stops(std::string_view stage, std::string_view why) {
  std::printf("client stops at %.*s: %.*s\n", static_cast<int>(stage.size()), stage.data(),
              static_cast<int>(why.size()), why.data());
  return 1;
}

int run(const fs::path& out, const std::string& game, std::chrono::seconds limit,
        const std::string& wanted) {
  test::XvfbDisplay display;
  if (display.name().empty()) return stops("window", "Xvfb did not start");
  // As the player's start: the client claims its session's single instance first.
  auto instance = client_gui::claim_single_instance();
  if (!instance) return stops("instance", instance.error().message);
  if (!*instance) return stops("instance", "another client of this session is running");
  std::printf("client: instance: ok\n");
  auto window = client_gui::GuiWindow::open(client_gui::main_window_options());
  if (!window) return stops("window", window.error().message);
  (*window)->record_texts(true);
  (*window)->capture_frames(true);
  auto made =
      client_gui::create_client_app(**window, client_gui::client_app_config({"QuorvanClient"}));
  if (!made) return stops("window", made.error().message);
  auto& app = **made;
  Driver client(**window, app);
  // A stage that stops leaves the window as it was then.
  const auto stop = [&](std::string_view stage, const std::string& why) {
    client.frame();
    client.screenshot(out / "client-stopped.png");
    return stops(stage, why);
  };
  client.frame();
  if (app.startup_error) return stop("window", *app.startup_error);
  std::printf("client: window: ok on %s\n", display.name().c_str());

  // The sign-in form: the address, the password, the button.
  auto email = client.drawn("you@example.com");
  auto password = client.drawn("Password", 1);
  if (!email || !password) return stop("sign-in", "the form is not shown");
  client.click(*email);
  client.type("player@example.test");
  client.click(*password);
  client.type("road-password");
  auto button = client.drawn("Sign in", 1);
  if (!button || !button->enabled) return stop("sign-in", "the button is not enabled");
  client.click(*button);
  if (!client.frames_until([&] { return !app.busy; }, std::chrono::seconds(30))) {
    return stop("sign-in", "no answer in 30 s");
  }
  if (!app.account) return stop("sign-in", app.error_text.value_or("no account and no error"));
  client.frame();
  client.screenshot(out / "client-signed-in.png");
  std::printf("client: sign-in: ok as %s\n", app.account->email.c_str());

  // The sign-in starts the relay network's first pass, the route estimates with it.
  if (!client.frames_until(
          [&] { return app.relay_network_known && !app.network_map_running; },
          std::chrono::seconds(30))) {
    return stop("relay network", app.network_map_running ? "its pass did not end in 30 s"
                                                         : "the pass brought no relay network");
  }
  const auto& network = app.network_map.network;
  std::printf("client: relay network: ok %zu sites, %zu enabled routes\n", network.nodes.size(),
              network.enabled_routes.size());
  if (network.enabled_routes.empty()) return stop("estimates", "the network enables no route");
  for (const auto& route : network.enabled_routes) {
    if (!app.network_map.route_estimates.contains(route)) {
      return stop("estimates", "no estimate for the enabled route " + route);
    }
  }
  std::printf("client: estimates: ok %zu of %zu enabled routes, %zu with a latency\n",
              app.network_map.route_estimates.size(), network.enabled_routes.size(),
              app.network_map.route_latency_ms.size());
  std::fflush(stdout);

  // Browse games shows the backend's catalogue; the game's page adds it to My games.
  if (!client.frames_until([&] { return client.drawn(game).has_value(); },
                           std::chrono::seconds(30))) {
    std::string why = "Browse games does not show " + game;
    if (app.game_list_error) {
      why += "; the catalogue could not be loaded: " + *app.game_list_error;
    } else if (app.game_list_running) {
      why += "; the catalogue is still loading";
    } else {
      why += "; the catalogue holds " + std::to_string(app.view_state.catalogue_games.size()) +
             " games";
    }
    return stop("add game", why);
  }
  client.click(*client.drawn(game));
  client.frame();
  auto add = client.drawn("Add to My games");
  if (!add) return stop("add game", "the game's page shows no \"Add to My games\"");
  client.click(*add);
  if (!client.frames_until([&] { return client.drawn("Remove from My games").has_value(); },
                           std::chrono::seconds(10))) {
    return stop("add game", "the game was not added");
  }
  std::printf("client: add game: ok %s in My games\n", game.c_str());

  // The routing view's status line, each distinct text as it appears.
  std::string shown;
  std::string failure;
  const bool connected = client.frames_until(
      [&] {
        if (app.gen2_status_text != shown) {
          shown = app.gen2_status_text;
          std::printf("client: status line: %s\n", shown.c_str());
          std::fflush(stdout);
        }
        // What the routing worker last failed with, beside the player's text.
        const auto* failed = app.gen2_routing && app.gen2_routing->controller.failure
                                 ? &*app.gen2_routing->controller.failure
                                 : nullptr;
        if (failed != nullptr && failed->message != failure) {
          failure = failed->message;
          std::printf("client: routing failure: %s\n", failure.c_str());
          std::fflush(stdout);
        }
        return shown.rfind(wanted, 0) == 0;
      },
      limit);
  client.frame();
  client.screenshot(out / "client-status.png");
  // Only a relayed game's map has a chain to name.
  if (connected && wanted.starts_with("Relay connected for ")) {
    if (auto why = check_route_map(client, app)) return stop("route map", *why);
    client.screenshot(out / "client-route-map.png");
  }
  // The live connection panel stands below the route map: the page scrolled to its end.
  client.frame(
      client_gui::SynthesisedInput{std::pair<float, float>{560, 400}, false, "", false, -20});
  client.frame();
  client.screenshot(out / "client-live-connection.png");
  if (!connected) {
    std::string why =
        "the status line reads \"" + shown + "\" after " + std::to_string(limit.count()) + " s";
    if (app.gen2_routing && app.gen2_routing->controller.failure) {
      why += "; routing failed: " + app.gen2_routing->controller.failure->message;
    }
    return stop("routing", why);
  }
  std::printf("client: routing: ok %s\n", shown.c_str());
  std::fflush(stdout);
  if (const char* ping = std::getenv("QUORVAN_ROAD_TOLVAR_PING"); ping != nullptr && *ping) {
    if (auto why = check_game_ping(client, ping)) return stop("game ping", *why);
    client.screenshot(out / "client-game-ping.png");
  }

  // Opening Settings, which shows the account, reads the account again (its timer is 5 minutes).
  const auto settings = client.drawn("Settings");
  if (!settings) return stop("account refresh", "the sidebar shows no \"Settings\"");
  const auto refreshed_before = app.last_account_refresh;
  client.click(*settings);
  if (!client.frames_until([&] { return app.last_account_refresh != refreshed_before; },
                           std::chrono::seconds(5))) {
    return stop("account refresh", "opening Settings started no account refresh");
  }
  if (!client.frames_until([&] { return !app.account_refresh_running; },
                           std::chrono::seconds(30))) {
    return stop("account refresh", "no answer in 30 s");
  }
  if (!app.account) return stop("account refresh", app.error_text.value_or("the account is gone"));
  if (app.routing_notice) return stop("account refresh", *app.routing_notice);
  client.frame();
  // Settings shows the address masked until the player reveals it, in its Account card right of
  // the sidebar (whose foot names the account too).
  const auto shown_email = client_core::mask_account_email(app.account->email);
  bool in_card = false;
  for (const auto& item : client.drawn_texts()) {
    in_card = in_card || (item.text == shown_email && item.left > settings->right);
  }
  if (!in_card) {
    return stop("account refresh", "Settings does not show the account " + shown_email);
  }
  client.screenshot(out / "client-account.png");
  std::printf("client: account refresh: ok Settings shows the account %s\n", shown_email.c_str());
  std::fflush(stdout);

  // Closed as the player closes it: the window waits for the route service to confirm that it
  // stopped routing, then closes.
  const auto pressed = Clock::now();
  (*window)->press_close_button();
  if (!client.frames_until([&] { return (*window)->close_requested(); },
                           std::chrono::seconds(40))) {
    return stop("close", "the window did not close in 40 s");
  }
  if (app.unconfirmed_stop_recorded) {
    return stop("close", "the window closed without the route service's stop confirmation");
  }
  std::printf(
      "client: close: ok after the route service confirmed the stop (%lld ms)\n",
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - pressed).count()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: road-client OUT_DIR GAME_NAME SECONDS [STATUS]\n");
    return 2;
  }
  const int seconds = std::atoi(argv[3]);
  if (seconds <= 0) {
    std::fprintf(stderr, "road-client: SECONDS must be a positive number\n");
    return 2;
  }
  const std::string game = argv[2];
  const std::string wanted = argc == 5 ? argv[4] : "Relay connected for " + game;
  if (wanted.empty()) {
    std::fprintf(stderr, "road-client: STATUS must not be empty\n");
    return 2;
  }
  return run(argv[1], game, std::chrono::seconds(seconds), wanted);
}
