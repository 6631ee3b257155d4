#pragma once

// The controller's per-game memory of the route service's answers (setup failures, retries and
// how long a game has been missing from or back in the answers) and the routing state of each
// game, 0 to 19, that the sidebar and the game cards show.

#include <cstdint>
#include <string_view>

#include "client_core/gen2_controller.hpp"

namespace quorvan::client_core {

// For a fresh acknowledgement kept in the controller, while routing is active.
void apply_acknowledgement_bookkeeping(Gen2Controller& c, Gen2Instant now);

// Retries continue while the game's republishes are at most two and its failure has no code yet,
// or is retryable with fewer than four attempts.
bool setup_failure_still_retrying(const Gen2Controller& c, std::string_view slug);

std::uint8_t game_routing_state(const Gen2Controller& c, std::string_view slug, bool paused,
                                Gen2Instant now);

}  // namespace quorvan::client_core
