#pragma once

// The small changes the library and route-preference pages make to the loaded settings; the
// caller saves afterwards.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client_core/settings/client_settings.hpp"

namespace quorvan::client_core {

bool list_contains_slug(const std::vector<std::string>& list, std::string_view slug);
// Moves the game to the front of the recent games with this time, keeping at most twelve.
void record_recent_game(ClientSettings& settings, const std::string& slug,
                        std::uint64_t now_unix);
// Removes the slug when it is a favourite, else appends it when valid and there is room.
void toggle_favourite_game(std::vector<std::string>& favourites, const std::string& slug);
GameSettings game_settings_or_default(const ClientSettings& settings, const std::string& slug);
GameSettings& get_or_insert_game_settings(ClientSettings& settings, const std::string& slug);
// Every preference back to its default; the default region stays.
void reset_game_route_preferences(GameSettings& game);
std::optional<std::string> check_pinned_exit_not_excluded(const GameSettings& game);

}  // namespace quorvan::client_core
