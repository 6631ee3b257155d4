#pragma once

// Edits of one game's route preferences that the route panel offers.

#include <optional>
#include <string_view>

#include "client_core/client_settings.hpp"

namespace quorvan::client_core {

// Automatic routing again: no exclusions, pins or preferences, the backup route on; the game's
// default region stays.
void reset_game_settings_to_automatic(GameSettings& settings);

// "The pinned exit is also excluded." when the pinned exit is among the excluded ones.
std::optional<std::string_view> pinned_exit_conflict_warning(const GameSettings& settings);

}  // namespace quorvan::client_core
