#pragma once

// The main area's layout when no Gen2 card tables are given (only the demonstration's standard
// sample draws it): the legacy sidebar with its connection panel, the game page's route panel
// over the cards of legacy_route_panel, the game's My games card, and the list form of My games.
// Window thread only; they change only the view record and push commands.

#include <optional>
#include <string>
#include <vector>

#include "client_core/routing/connection_status.hpp"
#include "client_gui/view_state.hpp"

namespace quorvan::client_gui {

// "v{version}", then " · {label}" when the build has a label.
std::string version_line_text(const ViewContext& context);

// `preview`: the demonstration's, which carries its badge.
void show_legacy_sidebar(ViewState& state, const ViewContext& context,
                         client_core::LibraryRowStatus status, std::vector<ViewCommand>& commands,
                         bool preview);
// The body of the sidebar's connection frame.
void show_legacy_connection_panel(ViewState& state, const ViewContext& context,
                                  client_core::LibraryRowStatus status,
                                  std::vector<ViewCommand>& commands);

// The exits the route preferences offer: the nine built-in regions, then the route set's other
// exit regions in its order.
std::vector<std::string> route_exit_choices(const api_types::V1ServiceStatus* status);
// Takes the route set's relay ids into `seen` while it holds fewer than 64.
void remember_seen_relays(std::set<std::string>& seen, const api_types::V1ServiceStatus* status);
// The seen relays and every game's preferred entry, those with a known location only, sorted
// and once each.
std::vector<std::string> route_relay_choices(const std::set<std::string>& seen,
                                             const client_core::ClientSettings& settings);

// The game page without card tables.
void show_game_route_panel(ViewState& state, const ViewContext& context,
                           client_core::LibraryRowStatus status, std::vector<ViewCommand>& commands);
// The game's My games card on that page.
void show_saved_game_card(ViewState& state, const ViewContext& context, const std::string& slug,
                          const std::string& name, std::vector<ViewCommand>& commands);

// One card per running game instance found where Quorvan has not seen it, asking the player
// whether it is that game; an answer is posted as AnswerLocationConfirmation. `watch` names the
// running instances' paths.
void show_location_confirmations(const ViewState& state, const ViewContext& context,
                                 const std::vector<client_core::Instance>& pending,
                                 const std::optional<api_types::V1WatchStatus>& watch,
                                 std::vector<ViewCommand>& commands);

// My games as a list: the header, search, filter and sort, Continue playing and the rows.
void show_library_page(ViewState& state, const ViewContext& context,
                       client_core::LibraryRowStatus status, std::vector<ViewCommand>& commands);
// The shared shortening of the list's names: the text whole up to `limit` characters, else its
// first limit - 1 and "…".
std::size_t library_row_name_limit(float left, float right);

}  // namespace quorvan::client_gui
