#pragma once

// Ending routing from outside the controller's frame step: the player's force stop of a stop
// the route service has not confirmed yet. Window thread only; it changes the controller and
// tells the worker, and never waits for the route service.

#include "client_core/gen2_controller.hpp"

namespace quorvan::client_core {

// True while a stop is pending: the controller is stopping, or routing is off and the route
// service has not confirmed it.
bool gen2_stop_pending(const Gen2Controller& c);

// Acts once per pending stop and never while the window closes: raises the force-stop count and
// sends the worker the current desired state with it (the revision stays).
void force_stop(Gen2Controller& c);

}  // namespace quorvan::client_core
