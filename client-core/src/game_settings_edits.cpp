#include "client_core/game_settings_edits.hpp"

#include <algorithm>

namespace quorvan::client_core {

void reset_game_settings_to_automatic(GameSettings& settings) {
  settings.excluded_exits.clear();
  settings.excluded_relays.clear();
  settings.legacy_route.reset();
  settings.pinned_exit.reset();
  settings.preferred_exit.reset();
  settings.preferred_ingress.reset();
  settings.preferred_interface.reset();
  settings.mode = RouteMode::automatic;
  settings.strict_ingress = false;
  settings.game_wide_exit = false;
  settings.standby = true;
}

std::optional<std::string_view> pinned_exit_conflict_warning(const GameSettings& settings) {
  if (settings.pinned_exit &&
      std::find(settings.excluded_exits.begin(), settings.excluded_exits.end(),
                *settings.pinned_exit) != settings.excluded_exits.end()) {
    return "The pinned exit is also excluded.";
  }
  return std::nullopt;
}

}  // namespace quorvan::client_core
