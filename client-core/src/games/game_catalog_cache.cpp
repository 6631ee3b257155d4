/*
 * Keeps the last game catalogue as a JSON file under LOCALAPPDATA and checks catalogues for
 * consistency. Saving writes a temporary file beside the cache and then renames it into place.
 * Loading parses the file and runs validate_game_catalog on it, and reports a missing, unreadable,
 * malformed or inconsistent cache alike as no cache.
 */
#include "client_core/games/game_catalog_cache.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <system_error>

#include "client_core/unicode_text.hpp"

namespace quorvan::client_core {

namespace {

namespace fs = std::filesystem;
namespace json = base::json;

// These limits count bytes, not characters, so a display name in a non-Latin script reaches its
// limit with fewer characters.
constexpr std::size_t kMaxSlugBytes = 64;
constexpr std::size_t kMaxDisplayNameBytes = 80;
constexpr std::size_t kMaxExecutables = 16;
constexpr std::size_t kMaxExecutableBytes = 255;

std::string fold_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Expects text that is already trimmed. Either kind of slash is refused, so a path cannot pass as
// a name, and the extension may be in any case, as in "GAME.EXE".
bool valid_basename(const std::string& trimmed) {
  if (trimmed.empty() || trimmed.size() > kMaxExecutableBytes) return false;
  if (trimmed.find_first_of("/\\") != std::string::npos) return false;
  return trimmed.size() >= 4 && fold_ascii(trimmed).ends_with(".exe");
}

// The two sets belong to the caller and carry over from game to game; each insert both tests for a
// duplicate and records the value. Case is folded first, so "Foo" and "foo" clash.
base::Status validate_game(const api_types::GameCatalogEntry& game, std::set<std::string>& ids,
                           std::set<std::string>& slugs) {
  if (trim_unicode_white_space(game.id).empty()) {
    return base::fail("game catalogue contains an empty id");
  }
  // Ids and slugs are compared untrimmed: surrounding spaces make a different id.
  if (!ids.insert(fold_ascii(game.id)).second) {
    return base::fail("game catalogue contains duplicate ids");
  }
  if (trim_unicode_white_space(game.slug).empty() || game.slug.size() > kMaxSlugBytes) {
    return base::fail("game catalogue contains an invalid slug");
  }
  if (!slugs.insert(fold_ascii(game.slug)).second) {
    return base::fail("game catalogue contains duplicate slugs");
  }
  if (trim_unicode_white_space(game.display_name).empty() ||
      game.display_name.size() > kMaxDisplayNameBytes) {
    return base::fail("game catalogue contains an invalid display name");
  }
  if (game.executables.empty() || game.executables.size() > kMaxExecutables) {
    return base::fail("game catalogue contains an invalid executable list");
  }
  // The same executable may serve several games, but not twice in one.
  std::set<std::string> basenames;
  for (const std::string& executable : game.executables) {
    const std::string trimmed = trim_unicode_white_space(executable);
    if (!valid_basename(trimmed)) {
      return base::fail("game catalogue contains an invalid executable basename");
    }
    // Compared trimmed and folded, so "Game.exe" and " game.exe " count as the same executable.
    if (!basenames.insert(fold_ascii(trimmed)).second) {
      return base::fail("game catalogue contains duplicate executable basenames");
    }
  }
  return {};
}

// Must run directly after the failed call, before another library call can overwrite errno.
std::string errno_text() { return std::generic_category().message(errno); }

std::optional<std::string> read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

// An existing file is truncated, so a temporary file left by a failed save does not get in the
// way.
base::Status write_new_file(const fs::path& path, std::string_view content) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return base::fail(errno_text());
  const bool written = std::fwrite(content.data(), 1, content.size(), file) == content.size();
  // Taken before fclose, which may change errno.
  const std::string write_error = written ? std::string() : errno_text();
  // Closing flushes buffered data, so it can fail even though fwrite took every byte. If both
  // fail, the write error is the one returned.
  if (std::fclose(file) != 0 && written) return base::fail(errno_text());
  if (!written) return base::fail(write_error);
  return {};
}

}  // namespace

// Stops at the first game that fails; an empty catalogue passes.
base::Status validate_game_catalog(const api_types::GameCatalogResponse& catalogue) {
  std::set<std::string> ids;
  std::set<std::string> slugs;
  for (const api_types::GameCatalogEntry& game : catalogue.games) {
    if (auto checked = validate_game(game, ids, slugs); !checked) return checked;
  }
  return {};
}

std::optional<fs::path> game_catalog_cache_path() {
  // Taken from the process environment as given, like the earlier client did.
  const char* base = std::getenv("LOCALAPPDATA");
  if (base == nullptr) return std::nullopt;
  return fs::path(base) / "Quorvan" / "games-v1.json";
}

std::string format_cached_game_catalog(const CachedGameCatalog& cached) {
  return json::write_json(cached);
}

// Checks only the JSON form; the catalogue's own rules are applied by load_cached_game_catalog.
base::Result<CachedGameCatalog, json::ReadError> parse_cached_game_catalog(std::string_view text) {
  return json::read_json<CachedGameCatalog>(text, json::ErrorPaths::omit, json::ReadRules::client);
}

std::optional<CachedGameCatalog> load_cached_game_catalog() {
  const auto path = game_catalog_cache_path();
  if (!path) return std::nullopt;
  const auto text = read_whole_file(*path);
  if (!text) return std::nullopt;
  auto cached = parse_cached_game_catalog(*text);
  if (!cached || !validate_game_catalog(cached->catalogue)) return std::nullopt;
  return std::move(*cached);
}

base::Status save_cached_game_catalog(const CachedGameCatalog& cached) {
  const auto path = game_catalog_cache_path();
  if (!path) return base::fail("LOCALAPPDATA is missing");
  const fs::path parent = path->parent_path();
  if (parent.empty()) return base::fail("game catalogue cache has no parent");
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return base::fail(ec.message());
  fs::path temporary = *path;
  // Turns games-v1.json into games-v1.json.tmp in the same folder, so the rename does not cross
  // file systems.
  temporary.replace_extension("json.tmp");
  if (auto written = write_new_file(temporary, format_cached_game_catalog(cached)); !written) {
    return written;
  }
  // The old cache goes before the rename, so between the two only the temporary file exists and
  // a load then finds no cache rather than a half-written one.
  if (fs::remove(*path, ec); ec) return base::fail(ec.message());
  fs::rename(temporary, *path, ec);
  if (ec) return base::fail(ec.message());
  return {};
}

}  // namespace quorvan::client_core
