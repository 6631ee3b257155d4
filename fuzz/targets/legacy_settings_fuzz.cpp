// The client data folder as the client loads it, any bytes in the earlier client's
// selected-game.txt and route.txt and in the settings file beside them. A settings file that
// reads is loaded, one that does not is moved aside; the earlier files are migrated only without
// one. What loads must save, and load again equal from the settings file, and, without it, the
// earlier files the save wrote give the selected game and its route choice back.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "client_core/settings/client_settings.hpp"
#include "client_core/games/library_operations.hpp"
#include "client_core/settings/settings_store.hpp"
#include "client_core/unicode_text.hpp"
#include "fuzz_support.hpp"

namespace fz = quorvan::fuzz;
namespace cc = quorvan::client_core;
namespace fs = std::filesystem;

namespace {

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

fs::path fresh_folder(std::string_view name) {
  const fs::path folder = fz::scratch_folder() / name;
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

// Splits at the first NUL, which no earlier text file of the client holds.
std::string_view next_piece(std::string_view& rest) {
  const auto end = rest.find('\0');
  const std::string_view piece = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  return piece;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fz::AllocationBound bound(size);
  // The first byte says which files are there; the pieces, in order, are what they hold.
  const auto [present, input] = fz::pick(fz::as_text(data, size), 8);
  std::string_view rest = input;
  const std::string_view selected = next_piece(rest);
  const std::string_view route = next_piece(rest);
  const std::string_view settings_file = rest;

  const fs::path folder = fresh_folder("loaded");
  if (present & 1) write_file(folder / "selected-game.txt", selected);
  if (present & 2) write_file(folder / "route.txt", route);
  if (present & 4) write_file(folder / "client-settings.json", settings_file);

  const auto loaded = cc::load_client_settings(folder);
  if (present & 4) {
    const bool reads = cc::parse_client_settings(settings_file).ok();
    fz::require(reads == (loaded.origin == cc::SettingsOrigin::Loaded ||
                          loaded.origin == cc::SettingsOrigin::Newer),
                "client data folder", "a settings file loaded other than it reads");
    fz::require(reads || fs::exists(folder / "client-settings.json.bad"), "client data folder",
                "an unreadable settings file is not moved aside");
  } else {
    const bool earlier = cc::read_legacy_text_file(folder, "selected-game.txt") ||
                         cc::read_legacy_text_file(folder, "route.txt");
    fz::require(loaded.origin ==
                    (earlier ? cc::SettingsOrigin::Migrated : cc::SettingsOrigin::Defaults),
                "client data folder", "the earlier files are not what the load went by");
  }
  if (loaded.origin == cc::SettingsOrigin::Newer) return 0;  // never overwritten

  const fs::path saved = fresh_folder("saved");
  const auto status = cc::save_client_settings(saved, loaded.settings);
  fz::require(status.ok(), "client data folder", "loaded settings do not save");
  const auto again = cc::load_client_settings(saved);
  fz::require(again.origin == cc::SettingsOrigin::Loaded, "client data folder",
              "saved settings do not load");
  fz::require(again.settings == loaded.settings, "client data folder",
              "saved settings load different");

  // Settings migrated from the earlier files come back from the two the save keeps beside the
  // settings file (a value read from the settings file may hold what those files cannot).
  if (loaded.origin != cc::SettingsOrigin::Migrated || !loaded.settings.selected_game) return 0;
  fs::remove(saved / "client-settings.json");
  const auto migrated = cc::load_client_settings(saved);
  fz::require(migrated.origin == cc::SettingsOrigin::Migrated, "client data folder",
              "the earlier files written are not migrated");
  fz::require(migrated.settings.selected_game == loaded.settings.selected_game,
              "client data folder", "the selected game does not come back from its file");
  const auto& game = *loaded.settings.selected_game;
  const auto before = cc::game_settings_or_default(loaded.settings, game);
  const auto after = cc::game_settings_or_default(migrated.settings, game);
  if (before.default_region) {
    // The file is read trimmed, so a route at its end comes back without its trailing space.
    const auto kept = before.legacy_route ? std::optional(cc::trim_unicode_white_space(
                                                 *before.legacy_route))
                                           : std::nullopt;
    fz::require(after.default_region == before.default_region && after.legacy_route == kept,
                "client data folder", "the route choice does not come back from route.txt");
  }
  return 0;
}
