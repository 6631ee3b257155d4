#include "client_core/games/library_operations.hpp"

#include <algorithm>

#include "client_core/settings/settings_normalisation.hpp"

namespace quorvan::client_core {

bool list_contains_slug(const std::vector<std::string>& list, std::string_view slug) {
  return std::find(list.begin(), list.end(), slug) != list.end();
}

void record_recent_game(ClientSettings& settings, const std::string& slug,
                        std::uint64_t now_unix) {
  if (!is_valid_slug(slug)) return;
  std::erase_if(settings.recents, [&](const RecentGame& r) { return r.slug == slug; });
  settings.recents.insert(settings.recents.begin(), RecentGame{slug, now_unix});
  if (settings.recents.size() > kRecentLimit) settings.recents.resize(kRecentLimit);
}

void toggle_favourite_game(std::vector<std::string>& favourites, const std::string& slug) {
  if (auto it = std::find(favourites.begin(), favourites.end(), slug); it != favourites.end()) {
    favourites.erase(it);
    return;
  }
  if (is_valid_slug(slug) && favourites.size() < kFavouriteLimit) favourites.push_back(slug);
}

GameSettings game_settings_or_default(const ClientSettings& settings, const std::string& slug) {
  auto it = settings.games.find(slug);
  return it == settings.games.end() ? GameSettings{} : it->second;
}

GameSettings& get_or_insert_game_settings(ClientSettings& settings, const std::string& slug) {
  return settings.games.try_emplace(slug).first->second;
}

void reset_game_route_preferences(GameSettings& game) {
  GameSettings reset;
  reset.default_region = std::move(game.default_region);
  game = std::move(reset);
}

std::optional<std::string> check_pinned_exit_not_excluded(const GameSettings& game) {
  if (game.pinned_exit && list_contains_slug(game.excluded_exits, *game.pinned_exit)) {
    return "The pinned exit is also excluded.";
  }
  return std::nullopt;
}

}  // namespace quorvan::client_core
