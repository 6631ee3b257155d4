#pragma once

// What the client's views work out every frame to order, filter and name what they show: which
// selected games go to the route service, which route choices did not take, the faster-route
// counters of the diagnostics page and the game names of the routing messages. Each keeps no
// state and allocates only its result.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api_types/backend/game_catalog.hpp"
#include "api_types/pipe/gen2_pipe.hpp"
#include "api_types/status/route_set_status.hpp"

namespace quorvan::client_core {

// The one game whose selection follows the process the controller tracks.
inline constexpr std::string_view kTolvarSlug = "tolvar";
inline constexpr std::string_view kFallbackGameName = "a game";

// A game's route choice: a relay city, or an explicit list of relays.
struct RouteChoice {
  std::optional<std::string> route_city;
  std::vector<std::string> relay_path;
  friend bool operator==(const RouteChoice&, const RouteChoice&) = default;
};

// The route choices of the selection the route service confirmed, by slug.
using AppliedRouteChoices = std::map<std::string, RouteChoice>;

// What the routing controller tells the views of where it stands.
struct ControllerRouteState {
  bool routing_started = false;
  bool update_failed = false;  // its "couldn't update My games" state
  AppliedRouteChoices applied;
};

// Keeps the Tolvar game only with the tracked path of its running process (and only while one is
// tracked); any other game is kept unchanged. False: remove the game from the list.
bool retain_running_tolvar_paths(api_types::V1Gen2SelectedGame& game,
                                 const std::optional<std::string>& tracked_game_path);

// True when the game's route choice is not the applied one; a game not applied counts as
// changed only when it has a choice.
bool route_choice_differs(const api_types::V1Gen2SelectedGame& game,
                          const AppliedRouteChoices& applied);

// The slugs whose route choice did not take, only while the controller has started routing and
// failed to update it; in byte order, each once.
std::set<std::string> collect_changed_route_slugs(
    const std::vector<api_types::V1Gen2SelectedGame>& games, const ControllerRouteState& state);

// "{count} {label}" for every pair whose count is not 0, in the pairs' order.
std::vector<std::string> list_nonzero_counts(
    std::span<const std::pair<std::uint64_t, std::string_view>> counts);

// The value of the diagnostics row "Faster-route checks (all exit groups)", summed over the
// exit groups that report multipath status.
std::string faster_route_checks_row(const api_types::V1RouteSetStatus& route_set);

// The display name of each kept slug, in the slugs' order, repeats kept: those passing
// `retried`, and those that are no key of `applied`.
std::vector<std::string> retried_game_names(
    const std::vector<std::string>& slugs, const std::vector<api_types::GameCatalogEntry>& catalog,
    const std::function<bool(std::string_view)>& retried);
std::vector<std::string> unapplied_game_names(
    const std::vector<std::string>& slugs, const std::vector<api_types::GameCatalogEntry>& catalog,
    const AppliedRouteChoices& applied);

// The first catalogue entry of the slug names it as stored, an empty name included; "a game"
// when the catalogue lacks it.
std::string game_display_name(std::string_view slug,
                              const std::vector<api_types::GameCatalogEntry>& catalog);

// One name as it is, two joined by "and", any other number as "{n} games".
std::string game_list_phrase(const std::vector<std::string>& names);

// The message for games whose routing setup failed; `code` is shown only when exactly one game
// failed.
std::string routing_setup_failed_message(
    const std::vector<std::string>& failed_slugs, std::optional<std::string_view> code,
    const std::vector<api_types::GameCatalogEntry>& catalog,
    const std::function<bool(std::string_view)>& retried);

// The message of the controller's update-failed state, given the slugs of its latest selection.
std::string routing_update_failed_message(
    const std::vector<std::string>& selection_slugs,
    const std::vector<api_types::GameCatalogEntry>& catalog, const AppliedRouteChoices& applied);

}  // namespace quorvan::client_core
