// The demonstration's fixed sample data: the same options give the same data, except for the
// current time. Nothing here touches the network, the route service, the credentials or the disk.

#include <algorithm>
#include <array>
#include <chrono>

#include "client_core/games/library_operations.hpp"
#include "client_core/routing/relay_sites.hpp"
#include "client_core/games/saved_games.hpp"
#include "client_gui/client_app.hpp"
#include "client_gui/widgets/theme.hpp"
#include "client_gui/ui_demo.hpp"

namespace quorvan::client_gui {

namespace at = api_types;
namespace cc = client_core;

namespace {

// The views point into string literals, so the table owns no text and can be constexpr. An entry
// built from a temporary string would dangle.
struct FixedGame {
  std::string_view slug;
  std::string_view name;
  // An empty view marks an unused slot; generate_sample_games skips it, so no blank alias reaches
  // the catalogue.
  std::array<std::string_view, 2> aliases;
};

// A game's position here is its number n in generate_sample_games. Entry 0 comes first in a
// library that starts at 0, so create_demo_app selects it and, for the customer sample, renames
// it. Reordering the table also changes default regions and which games are favourites.
constexpr std::array<FixedGame, 10> kFixedGames{{
    {"zilo", "Zilo", {"zilo arena", "zilo rally"}},
    {"cs2", "Counter-Strike 2", {"csgo", "cs"}},
    {"pubg", "PUBG: Battlegrounds", {"playerunknown's battlegrounds", ""}},
    {"kestrin_legends", "Kestrin Legends", {"kestrin", ""}},
    {"valorant", "VALORANT", {"val", ""}},
    {"rust", "Rust", {"", ""}},
    {"dota2", "Dota 2", {"dota", ""}},
    {"fortnite", "Fortnite", {"fn", ""}},
    {"lol", "League of Legends", {"league", "lol"}},
    {"ow2", "Overwatch 2", {"overwatch", ""}},
}};

// Indexed with n % 16 and (n / 16) % 16, so the length has to stay equal to the 16 written there.
constexpr std::array<std::string_view, 16> kNameWords{
    "Iron", "Shadow", "Star",  "Legends", "Arena", "Frontier", "Tactics", "Racing",
    "Storm", "Kingdom", "Rogue", "Neon",   "Siege", "Drift",    "Echo",    "Titan"};

// Indexed with n % 4 by generate_sample_games; a change of length needs the same change there.
constexpr std::array<std::string_view, 4> kDefaultRegions{"sgp", "syd", "lax", "tyo"};

// The places of the customer's route cities in the relay site table.
constexpr std::uint8_t kLosAngelesSite = 8;
constexpr std::uint8_t kSydneySite = 6;

// The customer's live route figures: plausible, fixed.
constexpr at::V1Gen2RelayMetrics kCustomerRouteFigures{148, 4, 2};
// The first octet sits in the highest byte: 0xCB, 0x00, 0x71 and 0x09 are 203, 0, 113 and 9.
constexpr std::uint32_t kCustomerDestination = 0xCB007109;  // 203.0.113.9

// One exit group: its region, group and path states, its relays and RTT, and its counts (TCP
// flows, UDP flows, destinations, failovers).
at::V1ExitGroupStatus exit_group(std::string region, std::string state, std::string path_state,
                                 std::vector<std::string> relays, double rtt_ms,
                                 std::array<std::uint64_t, 4> counts) {
  // relays is listed in path order and must hold at least one entry, because its last element is
  // taken as the exit relay and back() on an empty vector is undefined.
  at::V1ExitGroupStatus group;
  group.exit_region_id = std::move(region);
  group.state = std::move(state);
  group.exit_relay_id = relays.back();
  group.tcp_flows = counts[0];
  group.udp_flows = counts[1];
  group.destinations = counts[2];
  at::V1MultipathStatus multipath;
  multipath.standby_state = std::move(path_state);
  multipath.failover_count = counts[3];
  at::V1PathStatus path;
  // The group gets a single path, always healthy; a "lost" group differs only in the state strings
  // and counts that the caller passes.
  path.path_id = "primary";
  path.role = "primary";
  path.exit_relay_id = relays.back();
  // Moving relays comes after both back() calls, which would otherwise read an emptied vector.
  path.physical_path = std::move(relays);
  path.rtt_ms = rtt_ms;
  path.healthy = true;
  multipath.paths.push_back(std::move(path));
  group.multipath = std::move(multipath);
  return group;
}

// Builds one row of the destination list. An absent estimate leaves both bounds unset, and an
// absent sample leaves the exit leg unset, so a row can show "not known" without a made-up zero.
// The flow counts are the same for each row.
at::V1DestinationStatus destination(std::uint32_t ordinal, std::string region, std::string reason,
                                    std::optional<std::pair<std::uint32_t, std::uint32_t>> estimate,
                                    std::optional<std::uint32_t> sampled, std::string basis,
                                    std::string confidence) {
  at::V1DestinationStatus d;
  d.ordinal = ordinal;
  d.exit_region_id = std::move(region);
  d.reason = std::move(reason);
  // The two bounds arrive as one pair, so a row has both or neither.
  if (estimate) {
    d.estimate_low_ms = estimate->first;
    d.estimate_high_ms = estimate->second;
  }
  d.sampled_exit_leg_ms = sampled;
  d.basis = std::move(basis);
  d.confidence = std::move(confidence);
  d.tcp_flows = 1;
  d.udp_flows = 2;
  return d;
}

// Seven rows that mix reasons, bases and confidence levels, including one with no estimate at all.
// They split into four for sgp, two for syd and one for lax, which are the destination counts
// given to the groups in live_status_sample; change both together.
std::vector<at::V1DestinationStatus> sample_destinations() {
  return {
      destination(1, "sgp", "evidence", std::pair{58U, 74U}, 9, "triangulated", "medium"),
      destination(2, "sgp", "related_destination", std::pair{60U, 78U}, std::nullopt,
                  "triangulated", "low"),
      destination(3, "sgp", "unmeasured", std::nullopt, std::nullopt, "unknown", "none"),
      destination(4, "sgp", "affinity", std::pair{61U, 66U}, 11, "measured", "high"),
      destination(5, "syd", "best_estimate", std::pair{22U, 31U}, 4, "triangulated", "medium"),
      destination(6, "syd", "evidence", std::pair{24U, 40U}, std::nullopt, "direct_probe", "low"),
      destination(7, "lax", "evidence", std::pair{165U, 190U}, std::nullopt, "triangulated",
                  "low"),
  };
}

// Relay names in travel order. The manual route is the automatic one with a mel relay in front, so
// the two choices can be told apart on screen.
std::vector<std::string> customer_route(bool manual) {
  if (manual) return {"mel-gen2-prod-01", "syd-gen2-prod-01", "lax-gen2-prod-01"};
  return {"syd-gen2-prod-01", "lax-gen2-prod-01"};
}

}  // namespace

// Whole seconds since the Unix epoch. A clock set before 1970 gives 0, since a negative count
// would become a huge unsigned value.
std::uint64_t demo_clock_unix() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// Builds games first to end - 1. Each entry depends on n alone, so a partial range gives the same
// entries as the full list. When end is not above first the result is empty.
std::vector<at::GameCatalogEntry> generate_sample_games(std::uint64_t first, std::uint64_t end) {
  std::vector<at::GameCatalogEntry> games;
  // The test keeps end - first from wrapping to a huge number, which would make reserve throw.
  if (end > first) games.reserve(end - first);
  for (std::uint64_t n = first; n < end; ++n) {
    at::GameCatalogEntry game;
    if (n < kFixedGames.size()) {
      const FixedGame& fixed = kFixedGames[n];
      game.slug = std::string(fixed.slug);
      game.display_name = std::string(fixed.name);
      for (std::string_view alias : fixed.aliases) {
        if (!alias.empty()) game.aliases.emplace_back(alias);
      }
    } else {
      // Beyond the table, names come from two words and the number. For n = 37, 37 % 16 = 5 gives
      // "Frontier" and 37 / 16 = 2 gives "Star", so the game is "Frontier Star 37" with slug
      // "game_37". The word pairs repeat after 256 numbers; the trailing number keeps names
      // distinct.
      game.slug = "game_" + std::to_string(n);
      game.display_name = std::string(kNameWords[n % 16]) + " " +
                          std::string(kNameWords[(n / 16) % 16]) + " " + std::to_string(n);
    }
    // The id equals the slug; create_demo_app keeps that equality when it replaces the first game.
    game.id = game.slug;
    game.executables = {"game.exe"};
    // The region cycles with n: game 37 gets index 1, "syd".
    game.default_region_id = std::string(kDefaultRegions[n % 4]);
    game.game_wide_exit = false;
    games.push_back(std::move(game));
  }
  return games;
}

// Returns the service status for a sample state. Idle and connecting have none; waiting has a
// single ready group without destinations; routing and recovering share the full three-group
// sample and differ in a few fields.
std::optional<at::V1ServiceStatus> live_status_sample(LiveSampleState state) {
  if (state == LiveSampleState::idle || state == LiveSampleState::connecting) return std::nullopt;
  at::V1ServiceStatus status;
  at::V1RouteSetStatus route_set;
  route_set.affinity = "per_destination";
  if (state == LiveSampleState::waiting) {
    status.state = "waiting_for_process";
    status.stage = "waiting_for_game";
    route_set.groups.push_back(
        exit_group("syd", "ready", "ready", {"syd01-v1-owner-01"}, 18.7, {0, 0, 0, 1}));
    status.route_set = std::move(route_set);
    return status;
  }
  // Only routing and recovering get this far, so one flag is enough to tell them apart below.
  const bool recovering = state == LiveSampleState::recovering;
  status.state = recovering ? "recovering" : "active";
  status.stage = "traffic_routed";
  status.selected_executable = "game.exe";
  status.process_executable = "game.exe";
  status.process_id = 4312;
  // The top-level multipath is present only while recovering; in the routing state it stays unset.
  if (recovering) {
    at::V1MultipathStatus multipath;
    multipath.recovery_state = "recovering";
    status.multipath = std::move(multipath);
  }
  route_set.groups.push_back(exit_group("sgp", "ready", "ready",
                                        {"perth01-v1-owner-01", "sgp01-v1-owner-01"}, 54.2,
                                        {3, 6, 4, 0}));
  // syd is the group that fails: it turns to "lost" with its path "requesting", while sgp and lax
  // keep the same values in both states.
  route_set.groups.push_back(exit_group("syd", recovering ? "lost" : "ready",
                                        recovering ? "requesting" : "ready",
                                        {"syd01-v1-owner-01"}, 18.7, {1, 3, 2, 1}));
  route_set.groups.push_back(exit_group("lax", "ready", "connecting",
                                        {"syd01-v1-owner-01", "lax-v1-lab-01"}, 162.9,
                                        {0, 1, 1, 0}));
  route_set.destinations = sample_destinations();
  // Taken from the list itself, so the total cannot drift from the rows when a destination is
  // added.
  route_set.active_destinations = route_set.destinations.size();
  route_set.decisions_by_evidence = 4;
  route_set.decisions_unmeasured = 1;
  route_set.path_optimizations = 2;
  status.route_set = std::move(route_set);
  status.revision = 7;
  return status;
}

// Switches the app to one sample state by replacing connection, status and active game together.
// It can be called again on the same app, and nothing of the previous state stays in those fields.
void apply_live_sample(DemoApp& app, LiveSampleState state, std::optional<std::string> game) {
  app.live_state = state;
  app.connection = {};
  app.status = live_status_sample(state);
  switch (state) {
    case LiveSampleState::idle: app.connection.phase = cc::ConnectionPhase::Disconnected; break;
    case LiveSampleState::connecting: app.connection.phase = cc::ConnectionPhase::Connecting; break;
    // Waiting, routing and recovering all count as connected: the connection is up even when no
    // game traffic flows yet.
    default: app.connection.phase = cc::ConnectionPhase::Connected; break;
  }
  // The view keeps its own copy of the status, so it has to be refreshed after each change of
  // app.status.
  app.view_state.route_status = app.status;
  if (state == LiveSampleState::idle) {
    app.active_game.reset();
  } else {
    // May be nullopt when the library is empty; demo_card_tables then returns empty tables.
    app.active_game = std::move(game);
  }
}

// Builds the complete demo app from the options. The order matters: the first game is renamed
// before its slug is used as a key or the library is installed, and the live sample goes in last,
// when the active game is known.
std::unique_ptr<DemoApp> create_demo_app(UiDemoOptions options, client_gui::GuiWindow& window) {
  theme::apply_client_style();
  auto app = std::make_unique<DemoApp>();
  const auto& logo = logo_pixels();
  // A failed upload is not fatal; the app simply goes on with logo_texture at its default.
  if (auto texture = window.upload_texture(kLogoTexture, 32, 32, logo, true)) {
    app->logo_texture = *texture;
  }
  // No client data folder: default settings, nothing read and nothing ever written.
  app->view_state = new_view_state(std::nullopt);
  // Refers into the heap-allocated app, so the changes below land in the view state that is
  // returned.
  auto& settings = app->view_state.settings;
  const std::uint64_t now = demo_clock_unix();

  auto games = generate_sample_games(0, options.games);
  // An empty library has no front(), so the customer sample is left out in that case.
  if (options.customer && !games.empty()) {
    auto& first = games.front();
    first.id = std::string(cc::kTolvarSlug);
    first.slug = std::string(cc::kTolvarSlug);
    first.display_name = "TOLVAR";
    first.aliases.clear();
    CustomerSample customer;
    const std::array<std::uint8_t, 2> cities{kLosAngelesSite, kSydneySite};
    // cities has two entries, which caps the loop; a library of one game uses only the first.
    for (std::size_t i = 0; i < std::min<std::size_t>(2, games.size()); ++i) {
      (void)cc::add_saved_game(settings.auto_routing, games[i].slug, now);
      // The key is the slug after the rename above, so the first game's city is found under its
      // new slug.
      customer.route_cities[games[i].slug] = cities[i];
    }
    if (options.state == LiveSampleState::routing) {
      auto route = customer_route(options.manual);
      // at() throws for a slug without an entry, so this has to follow the add_saved_game loop.
      // The stored path is the same list that the map entry shows.
      if (options.manual) settings.auto_routing.games.at(first.slug).relay_path = route;
      customer.route_entries[first.slug] = {
          at::V1Gen2MapDestination{kCustomerDestination, std::nullopt, route, kCustomerRouteFigures}};
      // The same figures go into the map entry and the card values, so the two displays agree.
      customer.route_values[first.slug] = kCustomerRouteFigures;
    }
    app->customer = std::move(customer);
  }
  // Passes a copy, because the loops below still read games.
  install_library_games(app->view_state, games);

  // The first five games were played an hour apart, the fifth an hour ago.
  for (std::size_t n = 0; n < std::min<std::size_t>(5, games.size()); ++n) {
    const std::uint64_t ago = (5 - n) * 3600;
    // Recorded from oldest to newest: n = 0 is 18000 seconds back and n = 4 is 3600. A clock
    // smaller than the offset gives 0 and does not wrap.
    cc::record_recent_game(settings, games[n].slug, now >= ago ? now - ago : 0);
  }
  // Marks every seventh game, twelve at most: a library of 20 games gets favourites 0, 7 and 14.
  for (std::size_t n = 0, count = 0; n < games.size() && count < 12; n += 7, ++count) {
    cc::toggle_favourite_game(settings.favourites, games[n].slug);
  }
  settings.app.show_diagnostics = options.show_diagnostics;
  settings.app.show_destinations = options.show_destinations;
  if (!games.empty()) {
    const std::string& slug = games.front().slug;
    // The selection and the opened game are set together, as select_game does, but without its
    // save request.
    settings.selected_game = slug;
    app->view_state.opened_game = slug;
    if (options.manual) {
      auto& game = cc::get_or_insert_game_settings(settings, slug);
      game.mode = cc::RouteMode::manual;
      // Exit and ingress match the sgp group in live_status_sample, whose path starts at the same
      // perth relay.
      game.preferred_exit = "sgp";
      game.preferred_ingress = "perth01-v1-owner-01";
      game.excluded_exits = {"fra"};
    }
  }
  app->view_state.search_text = options.search;
  // The cast checks no range, so options.page has to be the number of an existing Page.
  app->view_state.page = static_cast<Page>(options.page);
  app->account = at::AccountResponse{std::string(kUiDemoEmail), false};
  // "sgp" is listed twice on purpose of the summary: relay_region_summary_text counts entries and
  // distinct names separately, giving 10 relays in 9 regions.
  app->relay_regions = {0,
                        {"adl", "bne", "dfw", "fra", "lax", "mel", "perth", "sgp", "sgp", "syd"},
                        {182, 240, 310, 96, 205, 851, 10, 9, 1},
                        false};
  app->screenshot_path = options.screenshot;
  std::optional<std::string> active;
  if (!games.empty()) active = games.front().slug;
  // Runs last and sets status, phase and active game in one go; active is a copy of the slug, so
  // it does not depend on the local games vector.
  apply_live_sample(*app, options.state, std::move(active));
  return app;
}

// Derives the card tables from the app's current state on each call and stores nothing. Only the
// active game gets entries, so without one the tables are empty.
GameCardTables demo_card_tables(const DemoApp& app) {
  GameCardTables tables;
  if (!app.active_game) return tables;
  const std::string& slug = *app.active_game;
  // The card states of a live route, as the routing controller reports them.
  switch (app.live_state) {
    case LiveSampleState::idle: return tables;
    case LiveSampleState::connecting: tables.states[slug] = 3; break;
    case LiveSampleState::waiting: tables.states[slug] = 2; break;
    case LiveSampleState::routing: tables.states[slug] = 8; break;
    case LiveSampleState::recovering: tables.states[slug] = 4; break;
  }
  // Customer routes show only while routing. create_demo_app fills them only when it starts in
  // that state, so an app switched to routing later finds no entry here and its card gets a state
  // but no route or latency.
  if (app.customer && app.live_state == LiveSampleState::routing) {
    if (auto routes = app.customer->route_entries.find(slug);
        routes != app.customer->route_entries.end()) {
      tables.routes[slug] = routes->second;
    }
    if (auto figures = app.customer->route_values.find(slug);
        figures != app.customer->route_values.end()) {
      tables.latency_ms[slug] = figures->second.ping_ms;
    }
  }
  return tables;
}

}  // namespace quorvan::client_gui
