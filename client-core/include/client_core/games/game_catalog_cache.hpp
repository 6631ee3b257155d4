#pragma once

// The catalogue the backend serves, checked before the client uses or keeps it, and the per-user
// copy "games-v1.json" that keeps the last accepted catalogue with the entity tag it came with,
// so a later fetch can ask whether it changed.

#include <filesystem>
#include <optional>
#include <string>
#include <tuple>

#include "api_types/backend/game_catalog.hpp"
#include "base/json/record.hpp"
#include "base/result.hpp"

namespace quorvan::client_core {

struct CachedGameCatalog {
  std::optional<std::string> etag;
  api_types::GameCatalogResponse catalogue;

  friend bool operator==(const CachedGameCatalog&, const CachedGameCatalog&) = default;
};

// The first broken rule of the catalogue, games in list order, as one fixed reason.
base::Status validate_game_catalog(const api_types::GameCatalogResponse& catalogue);

// LOCALAPPDATA/Quorvan/games-v1.json; none when LOCALAPPDATA is not set.
std::optional<std::filesystem::path> game_catalog_cache_path();

// The cache file's record as text, and back; reading does not validate the catalogue.
std::string format_cached_game_catalog(const CachedGameCatalog& cached);
base::Result<CachedGameCatalog, base::json::ReadError> parse_cached_game_catalog(
    std::string_view text);

// The cached catalogue, or none for any failure (no path, no readable file, a record that does
// not read, a catalogue that fails validation); a bad file is left where it is.
std::optional<CachedGameCatalog> load_cached_game_catalog();

// Writes the cache through "games-v1.json.tmp"; the caller has validated the catalogue.
base::Status save_cached_game_catalog(const CachedGameCatalog& cached);

}  // namespace quorvan::client_core

namespace quorvan::base::json {

template <>
struct RecordTraits<client_core::CachedGameCatalog> {
  using T = client_core::CachedGameCatalog;
  static constexpr std::string_view name = "CachedGameCatalog";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::skip;
  static constexpr auto fields = std::tuple{
      optional("etag", &T::etag),
      required("catalogue", &T::catalogue),
  };
};

}  // namespace quorvan::base::json
