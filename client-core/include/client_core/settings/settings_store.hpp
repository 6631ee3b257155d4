#pragma once

// Where the player's settings live, how they are loaded (repaired, quarantined when damaged,
// migrated from the earlier client's two text files) and saved with those two files beside them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "client_core/settings/client_settings.hpp"

namespace quorvan::client_core {

// Where the loaded settings came from; decided once per load.
enum class SettingsOrigin : std::uint8_t {
  Defaults = 0,     // no settings file and no earlier file
  Loaded = 1,       // the settings file was read
  Migrated = 2,     // built from the earlier client's text files
  Quarantined = 3,  // the file was unusable and moved aside; defaults are used
  Newer = 4,        // a newer client's file: shown, never overwritten
};

inline constexpr std::uint64_t kSettingsFileLimit = 1'048'576;

struct LoadedSettings {
  ClientSettings settings;
  SettingsOrigin origin = SettingsOrigin::Defaults;
};

// The "Quorvan" folder of the user's local application data; none without one.
std::optional<std::filesystem::path> locate_client_data_directory();

LoadedSettings load_client_settings(const std::filesystem::path& folder);

// Refuses a newer client's settings before touching any file.
base::Status save_client_settings(const std::filesystem::path& folder,
                                  const ClientSettings& settings);

// Writes through the sibling whose last extension is replaced by "tmp", then moves it over the
// target.
base::Status replace_file_via_temp(const std::filesystem::path& target, std::string_view content);

// An earlier client's text file, decoded and trimmed; none when absent, oversized, unreadable or
// blank.
std::optional<std::string> read_legacy_text_file(const std::filesystem::path& folder,
                                                 std::string_view name);

}  // namespace quorvan::client_core
