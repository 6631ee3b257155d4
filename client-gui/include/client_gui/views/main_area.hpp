#pragma once

// The main area of the signed-in window: the sidebar with its navigation, routing controls and
// account card, and the central panel with the current page. Returns the frame's commands.

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "client_core/routing/connection_status.hpp"
#include "client_gui/gen2_frame_seams.hpp"
#include "client_gui/view_state.hpp"

namespace quorvan::client_gui {

std::vector<ViewCommand> show_main_area(ViewState& state, const ViewContext& context,
                                        const GameCardTables* tables,
                                        Gen2RoutingView* controller, bool controls_enabled);
// The same for the demonstration, whose sidebar's routing controls are one pause button.
std::vector<ViewCommand> show_demo_main_area(ViewState& state, const ViewContext& context,
                                             const GameCardTables* tables);

// The bottom block's first lines in either sidebar: the demonstration's "UI PREVIEW" badge and
// the relay-region summary when the window was given one.
void show_sidebar_notes(const ViewContext& context, bool preview);

// The pages the dispatch draws.
void show_catalogue_page(ViewState& state, const ViewContext& context, const GameCardTables& tables,
                         std::vector<ViewCommand>& commands);
void dispatch_game_page(ViewState& state, const ViewContext& context, const GameCardTables* tables,
                        client_core::LibraryRowStatus status, std::vector<ViewCommand>& commands);
void show_settings_page(ViewState& state, const ViewContext& context,
                        std::vector<ViewCommand>& commands);

// The game's card on the library pages: 0 nothing, 1 open, 2 toggle the favourite.
// With a loader and a window the game's picture covers the tile once it is loaded.
std::uint8_t game_card(const client_core::LibraryGame& game, float width, std::uint8_t state,
                       std::optional<std::uint16_t> ping_ms, bool favourite,
                       GameArtLoader* art = nullptr, client_gui::GuiWindow* window = nullptr);
std::string_view card_state_text(std::uint8_t state);
// The library's sorts by their `LibrarySort` value: "Name", "Recently played", "Favourites first".
std::span<const std::string_view> library_sort_menu_items();

}  // namespace quorvan::client_gui
