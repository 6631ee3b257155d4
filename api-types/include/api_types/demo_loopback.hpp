#pragma once

// A demo build's road runs its relays and the game's destination on 127.0.0.1. Once a process
// of a demo build allows it, the address rules of the route service and of the driver take
// 127.0.0.0/8 as public in that process; until then, and always in the release build, they
// refuse loopback.

#include "base/result.hpp"

namespace quorvan::api_types {

// "loopback routes not available in this build" in the release build.
base::Status allow_demo_loopback_routes();
bool demo_loopback_routes_allowed();

}  // namespace quorvan::api_types
