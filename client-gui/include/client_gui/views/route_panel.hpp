#pragma once

// The route panel: the one-screen routing view of the simple layout. From top to bottom the game
// to route, the exit region near the game's server and the route to it (automatic or chosen by
// hand), the connection row and the live connection box with the route's hops and the live
// traffic. Choices are written at once to "selected-game.txt" and "route.txt"; every control that
// changes the routing target is locked while a connection is being made or is up. Drawn on the
// window thread from the application state; it sends nothing to the route service.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_types/backend/game_catalog.hpp"
#include "client_gui/window/gui_window.hpp"
#include "client_gui/views/legacy_route_panel.hpp"

namespace quorvan::client_gui {

struct ClientApp;

// The connection row's connect half: the route service's connection and the selected game.
LegacyConnectInputs route_panel_connect_inputs(const ClientApp& app);
// Disconnected (or a service message) and nothing in flight.
bool route_panel_can_switch(const ClientApp& app);

// A click on a game: selected even when the save fails, whose error then shows.
void choose_game(ClientApp& app, std::string_view game_id);
// A new catalogue, the one the library and the route panel both read: the choice stays while the
// catalogue has it, else moves to its first game (nothing written).
void take_game_catalogue(ClientApp& app, std::vector<api_types::GameCatalogEntry> games);
// Writes "route.txt" when the region or route differs from the last frame's.
void save_changed_route_choice(ClientApp& app);

// The header's account control: "Sign out" (disabled while a request runs), or in the
// demonstration the "UI PREVIEW" badge instead.
void show_header_sign_out(ClientApp& app, const client_gui::GuiWindow& window, bool demonstration);
// The logo, "Quorvan" and "BETA" (with the account's control when signed in), then a separator.
void show_route_header(ClientApp& app, const client_gui::GuiWindow& window);
void show_game_choices(ClientApp& app, const client_gui::GuiWindow& window, bool can_switch);
void show_region_choices(ClientApp& app, const client_gui::GuiWindow& window, bool can_switch);
// The panel's routing content (signed in): choices, connection row and live box.
void show_route_panel(ClientApp& app, const client_gui::GuiWindow& window);
void show_live_panel(const ClientApp& app, const client_gui::GuiWindow& window);
void show_live_traffic(const client_gui::GuiWindow& window, double sent_rate, double received_rate);

// The open lists of the drop-down boxes. Each draws its rows and stores a click's value; the
// return says whether the value changed (the library list: whether any row was clicked).
bool show_settings_sort_list(const client_gui::GuiWindow& window, int& order);
bool show_library_sort_list(const client_gui::GuiWindow& window, int& order);
bool show_relay_list(const client_gui::GuiWindow& window, std::optional<std::string>& relay,
                     std::string_view default_label, const std::vector<std::string>& relays,
                     const std::function<std::string(std::string_view)>& location_label);
bool show_region_list(const client_gui::GuiWindow& window, std::optional<std::string>& region,
                      std::string_view default_label, const std::vector<std::string>& regions);

// The three sort orders, by their stored value.
inline constexpr std::string_view kSortOrderLabels[] = {"Name", "Recently played",
                                                        "Favourites first"};
// The city name of a region code for the region lists; other codes as they are.
std::string_view region_display_name(std::string_view code);

}  // namespace quorvan::client_gui
