#pragma once

// The controller's per-game memory of the route service's answers (setup failures, retries and
// how long a game has been missing from or back in the answers) and the routing state of each
// game, 0 to 19, that the sidebar and the game cards show.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "client_core/routing/gen2_controller.hpp"

namespace quorvan::client_core {

// For a fresh acknowledgement kept in the controller, while routing is active.
void apply_acknowledgement_bookkeeping(Gen2Controller& c, Gen2Instant now);

// Retries continue while the game's republishes are at most two and its failure has no code yet,
// or is retryable with fewer than four attempts.
bool setup_failure_still_retrying(const Gen2Controller& c, std::string_view slug);

std::uint8_t game_routing_state(const Gen2Controller& c, std::string_view slug, bool paused,
                                Gen2Instant now);

}  // namespace quorvan::client_core

namespace quorvan::client_core {

// The sidebar's routing record, rebuilt every frame: a short notice, every saved game's routing
// state, the selected games whose chosen route the service has not taken yet, and the relay
// routes (with their figures, where measured) of the games connected through a relay.
struct Gen2SidebarStatus {
  std::optional<std::string> banner_text;
  std::map<std::string, std::uint8_t> game_states;
  std::set<std::string> route_change_pending;
  std::map<std::string, api_types::V1Gen2RelayMetrics> udp_route_metrics;
  std::map<std::string, std::vector<api_types::V1Gen2MapDestination>> udp_routes;
};

inline constexpr std::uint8_t kGameRelayConnected = 8;
inline constexpr std::uint8_t kGameDisconnecting = 11;
inline constexpr std::uint8_t kGameDisconnected = 12;

Gen2SidebarStatus gen2_status_banner_text(const Gen2Controller& c,
                                          const AutoRoutingSettings& settings, Gen2Instant now);

}  // namespace quorvan::client_core
