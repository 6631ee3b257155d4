#pragma once

// What the window's frame reads of the Gen2 routing view: the close flags it waits on, copied
// from the controller every frame, and the card tables the library pages and the game page
// draw with.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>
#include <string_view>

#include "api_types/pipe/gen2_acknowledgement.hpp"
#include "client_core/routing/gen2_controller.hpp"
#include "client_core/games/saved_library.hpp"

namespace quorvan::client_gui {

struct Gen2RoutingView;

// The shared record of the Gen2 installation check: 1 checked here, 2 another copy is installed.
struct Gen2InstallState {
  std::uint8_t state = 0;
};

struct Gen2RoutingController {
  bool stop_confirmed = true;   // the route service confirmed that routing stopped
  bool session_active = false;  // routing is still active
  bool routing_was_active = false;
  std::shared_ptr<Gen2InstallState> install_state;
  bool relaunch_requested = false;
  bool has_client = false;
  bool signed_in = false;
  bool winding_down = false;
  bool install_checked = false;
};

// The per-frame tables the views read: each game's routing state (0 to 19) and relay latency.
struct GameCardTables {
  std::map<std::string, std::uint8_t> states;
  std::map<std::string, std::uint16_t> latency_ms;
  // Each routed game's relay chain records, and the games whose saved route did not take.
  std::map<std::string, std::vector<api_types::V1Gen2MapDestination>> routes;
  std::set<std::string> route_change_pending;
};

// The controller's close flags into the frame's record; without a view nothing routes, so a stop
// counts as confirmed.
void sync_gen2_flags(Gen2RoutingController& flags, const Gen2RoutingView* view);
// Ends routing now: pending requests dropped, the controller stopping.
void clear_gen2_controller_state(Gen2RoutingView* view);
GameCardTables gen2_card_tables(const Gen2RoutingView* view,
                                const client_core::AutoRoutingSettings& settings);
// The tables as they stand at `now`, the instant the frame's status line is read at.
GameCardTables gen2_card_tables(const Gen2RoutingView* view,
                                const client_core::AutoRoutingSettings& settings,
                                client_core::Gen2Instant now);

}  // namespace quorvan::client_gui
