#include "client_core/settings/settings_normalisation.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>
#include <utility>

#include "api_types/identifier_forms.hpp"
#include "client_core/games/saved_games.hpp"
#include "v1_data_plane/catalog.hpp"

namespace quorvan::client_core {

namespace {

bool lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

template <class Accept>
bool identifier(std::string_view text, std::size_t limit, Accept accept) {
  return !text.empty() && text.size() <= limit && std::all_of(text.begin(), text.end(), accept);
}

void keep_if(std::optional<std::string>& value, bool (*rule)(std::string_view)) {
  if (value && !rule(*value)) value.reset();
}

template <class Map>
void bound_map(Map& map, std::size_t limit) {
  std::erase_if(map, [](const auto& entry) { return !is_valid_slug(entry.first); });
  // The entries with the greatest slugs go first.
  while (map.size() > limit) map.erase(std::prev(map.end()));
}

constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kRetiredRelays = {{
    {"dfw-v1-lab-01", "dfw-gen2-prod-01"},
    {"lax-v1-lab-01", "lax-gen2-prod-01"},
    {"fra01-v1-owner-01", "fra-gen2-prod-01"},
    {"sgp01-v1-owner-01", "sgp-gen2-prod-01"},
    {"sgp02-v1-owner-01", "sgp-gen2-prod-02"},
    {"adl01-v1-owner-01", "adl-gen2-prod-01"},
    {"mel01-v1-owner-01", "mel-gen2-prod-01"},
    {"syd01-v1-owner-01", "syd-gen2-prod-01"},
    {"bne01-v1-owner-01", "bne-gen2-prod-01"},
    {"perth01-v1-owner-01", "perth-gen2-prod-01"},
}};

void normalize_game_settings(GameSettings& game) {
  keep_if(game.default_region, &is_valid_short_id);
  keep_if(game.pinned_exit, &is_valid_short_id);
  keep_if(game.preferred_exit, &is_valid_short_id);
  keep_if(game.legacy_route, &is_valid_slug);
  retain_valid_unique(game.excluded_exits, &is_valid_short_id, kExcludedLimit);
  keep_if(game.preferred_ingress, &is_valid_dotted_id);
  keep_if(game.preferred_interface, &is_valid_dotted_id);
  retain_valid_unique(game.excluded_relays, &is_valid_dotted_id, kExcludedLimit);
}

void normalize_saved_game(SavedGame& game) {
  rewrite_legacy_relay_ids(game.relay_path);
  keep_if(game.route_city, &is_valid_short_id);
  std::unordered_set<std::string> kept;
  std::erase_if(game.locations, [&](const VerifiedLocation& location) {
    const bool keep = is_plain_exe_path(location.path) &&
                      v1_data_plane::normalize_windows_path(location.path) == location.path &&
                      (!location.publisher || is_printable_publisher(*location.publisher)) &&
                      kept.insert(location.path).second;
    return !keep;
  });
  if (game.locations.size() > kVerifiedLocationLimit) game.locations.resize(kVerifiedLocationLimit);
}

}  // namespace

bool is_valid_slug(std::string_view text) { return api_types::is_game_slug(text); }

bool is_valid_short_id(std::string_view text) { return identifier(text, 16, lower_or_digit); }

bool is_valid_dotted_id(std::string_view text) {
  return identifier(text, 64,
                    [](char c) { return lower_or_digit(c) || c == '.' || c == '_' || c == '-'; });
}

void rewrite_legacy_relay_ids(std::vector<std::string>& relays) {
  for (std::string& relay : relays) {
    for (const auto& [retired, current] : kRetiredRelays) {
      if (relay == retired) {
        relay = current;
        break;
      }
    }
  }
}

void retain_valid_unique(std::vector<std::string>& texts, bool (*rule)(std::string_view),
                         std::size_t limit) {
  std::unordered_set<std::string> kept;
  std::erase_if(texts, [&](const std::string& t) { return !rule(t) || !kept.insert(t).second; });
  if (texts.size() > limit) texts.resize(limit);
}

void normalize_auto_routing_settings(AutoRoutingSettings& settings) {
  auto& instances = settings.direct_instances;
  std::erase_if(instances, [](const Instance& i) {
    return !is_valid_slug(i.slug) || i.pid == 0 || i.created == 0;
  });
  std::stable_sort(instances.begin(), instances.end(), InstanceOrder{});
  instances.erase(std::unique(instances.begin(), instances.end()), instances.end());
  if (instances.size() > kDirectInstanceLimit) instances.resize(kDirectInstanceLimit);

  bound_map(settings.games, kSavedGameLimit);
  for (auto& [slug, game] : settings.games) normalize_saved_game(game);
}

void normalize_client_settings(ClientSettings& settings) {
  keep_if(settings.selected_game, &is_valid_slug);
  retain_valid_unique(settings.favourites, &is_valid_slug, kFavouriteLimit);
  std::unordered_set<std::string> recent_slugs;
  std::erase_if(settings.recents, [&](const RecentGame& r) {
    return !is_valid_slug(r.slug) || !recent_slugs.insert(r.slug).second;
  });
  if (settings.recents.size() > kRecentLimit) settings.recents.resize(kRecentLimit);
  bound_map(settings.games, kGameSettingsLimit);
  for (auto& [slug, game] : settings.games) normalize_game_settings(game);
  normalize_auto_routing_settings(settings.auto_routing);
  if (!settings.app.library_sort_chosen) settings.app.library_sort = LibrarySort::favourites;
}

}  // namespace quorvan::client_core
