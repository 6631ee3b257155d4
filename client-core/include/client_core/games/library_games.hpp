#pragma once

// The library's rows: one per catalogue game, with the search forms of its names, the monogram
// and hue of its placeholder tile; how a search scores a row; which rows a library page shows
// and in which order; and the state a game card shows for a game. Pure computation.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_types/backend/game_catalog.hpp"
#include "client_core/settings/client_settings.hpp"

namespace quorvan::client_core {

// Lower case, letters and digits kept, every run of other characters one space, no space at
// either end.
std::string normalise_search_text(std::string_view text);
std::string upper_case_text(std::string_view text);
// Counted in Unicode scalar values: a longer text keeps its first `limit` - 1 and ends in "…".
std::string truncate_display_text(std::string_view text, std::size_t limit);

struct LibraryGame {
  std::string slug;
  std::string display_name;
  std::vector<std::string> aliases;
  std::string monogram;
  std::string search_name;
  std::vector<std::string> search_words;
  std::vector<std::string> search_aliases;
  std::vector<std::string> alias_words;
  std::optional<api_types::GameArtwork> artwork;
  float hue = 61;
  bool game_wide_exit = false;
};

LibraryGame build_library_game(const api_types::GameCatalogEntry& entry);
std::string library_monogram(std::string_view display_name);
float library_hue(std::string_view slug);

// None: the row does not match. `words` are `query` split at spaces.
std::optional<std::uint32_t> library_search_score(std::string_view query,
                                                  const std::vector<std::string>& words,
                                                  const LibraryGame& row);

enum class LibraryFilter : std::uint8_t { all = 0, saved = 1, favourites = 2, recent = 3 };

struct LibraryQuery {
  std::string search_text;
  LibrarySort sort = LibrarySort::name;
  LibraryFilter filter = LibraryFilter::all;
};

struct LibraryRowsMemo {
  std::optional<LibraryQuery> query;
  std::uint64_t revision = 0;
  std::size_t row_count = 0;
  std::vector<std::size_t> rows;
  std::uint64_t computed = 0;  // how many times the rows were worked out, for tests
};

bool name_order_less(const LibraryGame& a, const LibraryGame& b);

// The positions of the rows to show, in display order; kept in the memo until the next call.
const std::vector<std::size_t>& library_visible_rows(LibraryRowsMemo& memo,
                                                     const std::vector<LibraryGame>& games,
                                                     const LibraryQuery& query,
                                                     const ClientSettings& settings,
                                                     std::uint64_t revision);

// The rows of the catalogue in name order.
std::vector<LibraryGame> build_library_games(const std::vector<api_types::GameCatalogEntry>& entries);

// 0..19 from the routing view's per-game codes, or 255: the game is not in My games.
inline constexpr std::uint8_t kNotSaved = 255;
std::uint8_t card_state_for_game(const std::map<std::string, std::uint8_t>& codes,
                                 const ClientSettings& settings, std::string_view slug);

}  // namespace quorvan::client_core
