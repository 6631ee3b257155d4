/*
 * Gives the game catalogue's JSON reading and writing as plain functions over the shared
 * templates. Both readers apply the client's rules and omit error paths, so they judge a lone
 * artwork and a whole response alike. The writers pass the caller's string straight to
 * append_json.
 */
#include "api_types/backend/game_catalog.hpp"
#include "api_types/status/status_fields.hpp"

namespace quorvan::api_types {

namespace json = base::json;

std::uint8_t match_game_catalog_entry_field(std::string_view key) {
  return match_record_field<GameCatalogEntry>(key);
}

// Two layers need checking: a ReadError means the text was refused, while a successful read may
// still hold an empty optional.
base::Result<std::optional<GameArtwork>, json::ReadError> read_optional_game_artwork_json(
    std::string_view text) {
  return json::read_json<std::optional<GameArtwork>>(text, json::ErrorPaths::omit,
                                                     json::ReadRules::client);
}

base::Result<GameCatalogResponse, json::ReadError> read_game_catalog_response_json(
    std::string_view text) {
  return json::read_json<GameCatalogResponse>(text, json::ErrorPaths::omit,
                                              json::ReadRules::client);
}

void write_game_artwork(const GameArtwork& art, std::string& out) { json::append_json(out, art); }

void write_game_catalog_entry(const GameCatalogEntry& entry, std::string& out) {
  json::append_json(out, entry);
}

void write_game_catalog_entries(const std::vector<GameCatalogEntry>& entries, std::string& out) {
  json::append_json(out, entries);
}

void write_game_catalog_response_json(const GameCatalogResponse& catalog, std::string& out) {
  json::append_json(out, catalog);
}

}  // namespace quorvan::api_types
