#include "client_core/games/library_games.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>

namespace quorvan::client_core {

namespace {

// The scalar values of well-formed UTF-8; a malformed byte reads as U+FFFD.
std::vector<UChar32> scalars(std::string_view text) {
  std::vector<UChar32> out;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t at = 0; at < length;) {
    UChar32 c = 0;
    U8_NEXT(bytes, at, length, c);
    out.push_back(c < 0 ? 0xFFFD : c);
  }
  return out;
}

void append_utf8(std::string& out, UChar32 c) {
  std::array<std::uint8_t, 4> buffer{};
  std::int32_t length = 0;
  UBool error = false;
  U8_APPEND(buffer.data(), length, 4, c, error);
  if (!error) out.append(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(length));
}

// The full case mapping of one character: possibly several.
std::vector<UChar32> map_case(UChar32 c, bool upper) {
  std::array<UChar, 2> source{};
  std::int32_t source_length = 0;
  UBool error = false;
  U16_APPEND(source.data(), source_length, 2, c, error);
  if (error) return {c};
  std::array<UChar, 16> mapped{};
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t length =
      upper ? u_strToUpper(mapped.data(), 16, source.data(), source_length, "", &status)
            : u_strToLower(mapped.data(), 16, source.data(), source_length, "", &status);
  if (U_FAILURE(status) || length > 16) return {c};
  std::vector<UChar32> out;
  for (std::int32_t at = 0; at < length;) {
    UChar32 m = 0;
    U16_NEXT(mapped.data(), at, length, m);
    out.push_back(m);
  }
  return out;
}

bool alphanumeric(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  auto category = static_cast<UCharCategory>(u_charType(c));
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER ||
         category == U_OTHER_NUMBER;
}

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (true) {
    std::size_t gap = text.find(' ', at);
    out.emplace_back(text.substr(at, gap == std::string_view::npos ? std::string_view::npos : gap - at));
    if (gap == std::string_view::npos) break;
    at = gap + 1;
  }
  return out;
}

std::vector<std::string> non_empty_words(std::string_view text) {
  auto words = split_words(text);
  std::erase_if(words, [](const std::string& w) { return w.empty(); });
  return words;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

bool prefix_of_any(std::string_view word, const std::vector<std::string>& words) {
  return std::ranges::any_of(words, [word](const std::string& w) { return starts_with(w, word); });
}

bool in_list(const std::vector<std::string>& list, std::string_view slug) {
  return std::ranges::find(list, slug) != list.end();
}

std::size_t recent_position(const ClientSettings& settings, std::string_view slug) {
  for (std::size_t i = 0; i < settings.recents.size(); ++i) {
    if (settings.recents[i].slug == slug) return i;
  }
  return settings.recents.size();
}

}  // namespace

std::string normalise_search_text(std::string_view text) {
  std::string out;
  bool last_was_separator = false;
  for (UChar32 c : scalars(text)) {
    for (UChar32 lower : map_case(c, false)) {
      if (alphanumeric(lower)) {
        append_utf8(out, lower);
        last_was_separator = false;
      } else if (!out.empty() && !last_was_separator) {
        out.push_back(' ');
        last_was_separator = true;
      }
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string upper_case_text(std::string_view text) {
  std::string out;
  for (UChar32 c : scalars(text)) {
    for (UChar32 upper : map_case(c, true)) append_utf8(out, upper);
  }
  return out;
}

std::string truncate_display_text(std::string_view text, std::size_t limit) {
  auto characters = scalars(text);
  if (characters.size() <= limit) return std::string(text);
  std::string out;
  for (std::size_t i = 0; i + 1 < limit; ++i) append_utf8(out, characters[i]);
  out += "\u2026";
  return out;
}

std::string library_monogram(std::string_view display_name) {
  std::vector<std::vector<UChar32>> words(1);
  for (UChar32 c : scalars(display_name)) {
    if (alphanumeric(c)) {
      words.back().push_back(c);
    } else if (!words.back().empty()) {
      words.emplace_back();
    }
  }
  if (words.back().empty()) words.pop_back();
  if (words.empty()) return "?";
  std::string picked;
  if (words.size() == 1) {
    for (std::size_t i = 0; i < std::min<std::size_t>(2, words[0].size()); ++i) append_utf8(picked, words[0][i]);
  } else {
    append_utf8(picked, words[0][0]);
    append_utf8(picked, words[1][0]);
  }
  return upper_case_text(picked);
}

float library_hue(std::string_view slug) {
  if (slug.empty()) return 61;
  std::uint32_t hash = 2166136261U;
  for (char c : slug) {
    hash ^= static_cast<std::uint8_t>(c);
    hash *= 16777619U;
  }
  return static_cast<float>(hash % 360U);
}

LibraryGame build_library_game(const api_types::GameCatalogEntry& entry) {
  LibraryGame game;
  game.slug = entry.slug;
  game.display_name = entry.display_name;
  game.aliases = entry.aliases;
  game.artwork = entry.art;
  game.game_wide_exit = entry.game_wide_exit;
  game.search_name = normalise_search_text(entry.display_name);
  game.search_words = split_words(game.search_name);
  for (const std::string& alias : entry.aliases) {
    std::string normal = normalise_search_text(alias);
    if (normal.empty()) continue;
    for (std::string& word : split_words(normal)) game.alias_words.push_back(std::move(word));
    game.search_aliases.push_back(std::move(normal));
  }
  game.monogram = library_monogram(entry.display_name);
  game.hue = library_hue(entry.slug);
  return game;
}

std::optional<std::uint32_t> library_search_score(std::string_view query,
                                                  const std::vector<std::string>& words,
                                                  const LibraryGame& row) {
  if (words.empty()) return 0;
  if (row.search_name == query) return 1000;
  if (in_list(row.search_aliases, query)) return 900;
  if (starts_with(row.search_name, query)) return 800;
  bool in_name = std::ranges::all_of(
      words, [&](const std::string& w) { return prefix_of_any(w, row.search_words); });
  if (in_name) return 600;
  bool in_either = std::ranges::all_of(words, [&](const std::string& w) {
    return prefix_of_any(w, row.search_words) || prefix_of_any(w, row.alias_words);
  });
  if (in_either) return 500;
  if (words.size() == 1) {
    std::string initials;
    for (const std::string& word : row.search_words) {
      if (word.empty()) continue;
      // The first character, which may take several bytes.
      auto first = scalars(word).front();
      append_utf8(initials, first);
    }
    if (initials.size() >= 2 && starts_with(initials, words[0])) return 450;
  }
  if (row.search_name.find(query) != std::string::npos) return 300;
  if (std::ranges::any_of(row.search_aliases,
                          [&](const std::string& a) { return a.find(query) != std::string::npos; })) {
    return 300;
  }
  return std::nullopt;
}

bool name_order_less(const LibraryGame& a, const LibraryGame& b) {
  if (a.search_name != b.search_name) return a.search_name < b.search_name;
  return a.slug < b.slug;
}

std::vector<LibraryGame> build_library_games(const std::vector<api_types::GameCatalogEntry>& entries) {
  std::vector<LibraryGame> games;
  games.reserve(entries.size());
  for (const auto& entry : entries) games.push_back(build_library_game(entry));
  std::ranges::stable_sort(games, name_order_less);
  return games;
}

const std::vector<std::size_t>& library_visible_rows(LibraryRowsMemo& memo,
                                                     const std::vector<LibraryGame>& games,
                                                     const LibraryQuery& query,
                                                     const ClientSettings& settings,
                                                     std::uint64_t revision) {
  if (memo.query && memo.query->search_text == query.search_text &&
      memo.query->sort == query.sort && memo.query->filter == query.filter &&
      memo.revision == revision && memo.row_count == games.size()) {
    return memo.rows;
  }
  std::string normal = normalise_search_text(query.search_text);
  std::vector<std::string> words = non_empty_words(normal);
  struct Kept {
    std::uint32_t score;
    std::size_t position;
  };
  std::vector<Kept> kept;
  for (std::size_t i = 0; i < games.size(); ++i) {
    const LibraryGame& game = games[i];
    bool admitted = true;
    switch (query.filter) {
      case LibraryFilter::all: break;
      case LibraryFilter::saved: admitted = settings.auto_routing.games.contains(game.slug); break;
      case LibraryFilter::favourites: admitted = in_list(settings.favourites, game.slug); break;
      case LibraryFilter::recent:
        admitted = recent_position(settings, game.slug) < settings.recents.size();
        break;
    }
    if (!admitted) continue;
    auto score = library_search_score(normal, words, game);
    if (score) kept.push_back({*score, i});
  }
  auto recency = [&](const Kept& a, const Kept& b) {
    return recent_position(settings, games[a.position].slug) <
           recent_position(settings, games[b.position].slug);
  };
  if (!words.empty()) {
    std::ranges::stable_sort(kept, [](const Kept& a, const Kept& b) { return a.score > b.score; });
  } else if (query.filter == LibraryFilter::recent || query.sort == LibrarySort::recent) {
    std::ranges::stable_sort(kept, recency);
  } else if (query.sort == LibrarySort::favourites) {
    std::ranges::stable_sort(kept, [&](const Kept& a, const Kept& b) {
      return in_list(settings.favourites, games[a.position].slug) &&
             !in_list(settings.favourites, games[b.position].slug);
    });
  }
  memo.rows.clear();
  for (const Kept& k : kept) memo.rows.push_back(k.position);
  memo.query = query;
  memo.revision = revision;
  memo.row_count = games.size();
  ++memo.computed;
  return memo.rows;
}

std::uint8_t card_state_for_game(const std::map<std::string, std::uint8_t>& codes,
                                 const ClientSettings& settings, std::string_view slug) {
  const auto& saved = settings.auto_routing.games;
  auto game = saved.find(std::string(slug));
  if (game == saved.end()) return kNotSaved;
  bool enabled = game->second.enabled;
  bool paused = settings.auto_routing.paused;
  auto code = codes.find(std::string(slug));
  if (code == codes.end()) {
    if (!enabled) return 12;
    return paused ? 9 : 0;
  }
  std::uint8_t c = code->second;
  if (enabled && paused) return c == 10 ? 10 : 9;
  if (enabled) return (c == 9 || c == 10) ? 2 : c;
  if (c == 3 || c == 7 || c == 8 || c == 9 || c == 11) return 11;
  return 12;
}

}  // namespace quorvan::client_core
