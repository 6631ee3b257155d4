/*
 * Converts the auto-routing settings and related values to and from JSON, and compares lists of
 * selected games.
 */
#include "client_core/games/saved_library.hpp"

#include <algorithm>

namespace quorvan::client_core {

base::Result<AutoRoutingSettings, base::json::ReadError> read_auto_routing_settings(
    std::string_view text) {
  return base::json::read_json<AutoRoutingSettings>(text, base::json::ErrorPaths::omit,
                                                    base::json::ReadRules::client);
}

void write_auto_routing_settings(const AutoRoutingSettings& settings, std::string& out) {
  base::json::append_json(out, settings);
}

void write_v1_gen2_selected_game(const api_types::V1Gen2SelectedGame& game, std::string& out) {
  base::json::append_json(out, game);
}

// Sorts and removes duplicates in a copy, so equal sets give the same text whatever their order:
// {b, a, b} is written as {a, b}. The caller's vector is unchanged.
void write_string_set(const std::vector<std::string>& strings, std::string& out) {
  std::vector<std::string> set = strings;
  std::sort(set.begin(), set.end());
  set.erase(std::unique(set.begin(), set.end()), set.end());
  base::json::append_json(out, set);
}

// Order counts, both among the games and within verified_paths, and lists of different length are
// unequal. Only these four fields are compared, so a change in any other field goes unnoticed
// unless it is added here.
bool selected_games_equal(const std::vector<api_types::V1Gen2SelectedGame>& a,
                          const std::vector<api_types::V1Gen2SelectedGame>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const api_types::V1Gen2SelectedGame& x,
                       const api_types::V1Gen2SelectedGame& y) {
                      return x.slug == y.slug && x.route_city == y.route_city &&
                             x.relay_path == y.relay_path && x.verified_paths == y.verified_paths;
                    });
}

}  // namespace quorvan::client_core
