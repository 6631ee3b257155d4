#include "client_core/settings/settings_store.hpp"

#include <system_error>

#include "client_core/games/library_operations.hpp"
#include "client_core/settings/settings_normalisation.hpp"
#include "client_core/unicode_text.hpp"
#include "platform/files/file_io.hpp"
#include "platform/files/machine_root.hpp"
#include "platform/utf16.hpp"

namespace quorvan::client_core {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSettingsName = "client-settings.json";
constexpr std::string_view kSelectedGameName = "selected-game.txt";
constexpr std::string_view kRouteName = "route.txt";
// The game an earlier route file belongs to when no earlier selected game is kept.
constexpr std::string_view kLegacyRouteGame = "zilo";

// A regular file (links followed) of at most the limit: what the store reads.
bool usable_file(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec || !fs::is_regular_file(status)) return false;
  const auto size = fs::file_size(path, ec);
  return !ec && size <= kSettingsFileLimit;
}

// Whether the path's metadata (links followed) can be read: false when nothing is there.
bool metadata_readable(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::status(path, ec));
}

ClientSettings default_settings() { return ClientSettings{}; }

LoadedSettings migrate_legacy_files(const fs::path& folder) {
  auto selected = read_legacy_text_file(folder, kSelectedGameName);
  auto route = read_legacy_text_file(folder, kRouteName);
  if (!selected && !route) return {default_settings(), SettingsOrigin::Defaults};
  ClientSettings settings = default_settings();
  settings.selected_game = selected;
  if (route) {
    GameSettings& game = get_or_insert_game_settings(
        settings, selected ? *selected : std::string(kLegacyRouteGame));
    const auto comma = route->find(',');
    game.default_region = route->substr(0, comma);
    game.legacy_route.reset();
    if (comma != std::string::npos) {
      const auto rest = std::string_view(*route).substr(comma + 1);
      const auto piece = rest.substr(0, rest.find(','));
      if (piece != "auto") game.legacy_route = std::string(piece);
    }
  }
  normalize_client_settings(settings);
  return {std::move(settings), SettingsOrigin::Migrated};
}

}  // namespace

std::optional<fs::path> locate_client_data_directory() {
  auto local = platform::local_app_data_dir();
  if (!local) return std::nullopt;
  return *local / "Quorvan";
}

LoadedSettings load_client_settings(const fs::path& folder) {
  const fs::path path = folder / kSettingsName;
  if (usable_file(path)) {
    if (auto content = platform::read_file_prefix(path, kSettingsFileLimit + 1);
        content && content->size() <= kSettingsFileLimit) {
      auto parsed = parse_client_settings(*content);
      if (parsed) {
        ClientSettings settings = std::move(*parsed);
        normalize_client_settings(settings);
        if (settings.version > kClientSettingsVersion) {
          return {std::move(settings), SettingsOrigin::Newer};
        }
        settings.version = kClientSettingsVersion;
        return {std::move(settings), SettingsOrigin::Loaded};
      }
      // A file that does not read is moved aside below.
    } else if (!metadata_readable(path)) {
      return migrate_legacy_files(folder);
    }
  } else if (!metadata_readable(path)) {
    return migrate_legacy_files(folder);
  }
  fs::path quarantine = path;
  quarantine += ".bad";
  // A failing move leaves the file where it is; defaults are used either way.
  (void)platform::rename_file(path, quarantine);
  return {default_settings(), SettingsOrigin::Quarantined};
}

base::Status replace_file_via_temp(const fs::path& target, std::string_view content) {
  fs::path temporary = target;
  temporary.replace_extension("tmp");
  auto written = platform::write_file_through(target, temporary, content);
  if (!written) return base::fail(written.error().display());
  return {};
}

base::Status save_client_settings(const fs::path& folder, const ClientSettings& settings) {
  if (settings.version > kClientSettingsVersion) {
    return base::fail("settings were written by a newer Quorvan client");
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return base::fail("settings folder could not be created: " + ec.message());
  QUORVAN_TRY(replace_file_via_temp(folder / kSettingsName, format_client_settings(settings)));
  if (!settings.selected_game) return {};
  QUORVAN_TRY(replace_file_via_temp(folder / kSelectedGameName, *settings.selected_game));
  const GameSettings game = game_settings_or_default(settings, *settings.selected_game);
  if (game.default_region) {
    QUORVAN_TRY(replace_file_via_temp(
        folder / kRouteName, *game.default_region + "," + game.legacy_route.value_or("auto")));
  }
  return {};
}

std::optional<std::string> read_legacy_text_file(const fs::path& folder, std::string_view name) {
  const fs::path path = folder / name;
  if (!usable_file(path)) return std::nullopt;
  auto bytes = platform::read_file_prefix(path, kSettingsFileLimit + 1);
  if (!bytes || bytes->size() > kSettingsFileLimit) return std::nullopt;
  std::string text = trim_unicode_white_space(platform::utf8_lossy(*bytes));
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace quorvan::client_core
