#pragma once

// The sidebar's routing buttons over the Gen2 routing controller, as the controller allows them:
// take routing over from the other PC, pause or resume routing, and force a stop the route
// service has not confirmed. Window thread only.

#include "client_core/games/saved_library.hpp"

namespace quorvan::client_gui {

struct Gen2RoutingView;

// Draws the buttons, full width; disabled ones are dimmed. Asks for a repaint in 250 ms every
// call. True when the player flipped the pause switch (the caller saves the settings).
bool routing_controls(Gen2RoutingView* view, client_core::AutoRoutingSettings& settings,
                      bool enabled, bool compact);

}  // namespace quorvan::client_gui
