#pragma once

// The application's record of the route service's last status: replies taken in by request
// number (stale ones dropped), the live route read out of a recent status, and the bookkeeping
// of games that run directly, with the prompt that offers to remember where a game was found.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "api_types/status/service_status.hpp"
#include "client_core/games/saved_games.hpp"
#include "client_core/games/saved_library.hpp"

namespace quorvan::client_gui {

inline constexpr std::chrono::milliseconds kLiveStatusAge{2000};

struct LiveGame {
  std::string slug;
  api_types::V1StartLease route_lease;
};

struct RouteStatusSlot {
  std::optional<api_types::V1ServiceStatus> status;
  std::uint64_t status_request = 0;
  std::chrono::steady_clock::time_point status_received_at{};
  std::optional<LiveGame> live_game;
  bool derived_rows_valid = false;  // false: the views compute them again
  client_core::InstanceRetryTracker direct_play;
  std::vector<client_core::Instance> location_prompts;
};

// A status, or the text of a failed status request.
using StatusReply = std::variant<api_types::V1ServiceStatus, std::string>;

void apply_status_reply(RouteStatusSlot& slot, std::uint64_t reply_number, StatusReply reply,
                        std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
// The live game and its lease, from a status at most 2 s old that is routing it.
std::optional<LiveGame> live_route_of_status(
    const RouteStatusSlot& slot,
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
// Each returns whether the settings changed; the caller saves them then.
bool save_direct_instances(const client_core::InstanceRetryTracker& direct_play,
                           client_core::AutoRoutingSettings& settings);
bool clear_direct_instances(RouteStatusSlot& slot, client_core::AutoRoutingSettings& settings);
bool answer_location_prompt(RouteStatusSlot& slot, const client_core::Instance& instance,
                            bool remember, client_core::AutoRoutingSettings& settings,
                            std::uint64_t now_unix);

}  // namespace quorvan::client_gui
