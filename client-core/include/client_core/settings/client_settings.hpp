#pragma once

// The player's settings file, "client-settings.json": the selected game, favourites, recent
// games, per-game route preferences, application preferences and automatic routing. Reading and
// writing are pure; the store decides where the file lives and what a damaged one becomes.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json/error.hpp"
#include "base/json/record.hpp"
#include "base/json/tree.hpp"
#include "base/result.hpp"
#include "client_core/games/saved_library.hpp"

namespace quorvan::client_core {

// The settings format this client writes.
inline constexpr std::uint32_t kClientSettingsVersion = 1;

enum class LibrarySort : std::uint8_t { name, recent, favourites };
enum class RouteMode : std::uint8_t { automatic, manual };

struct AppSettings {
  std::optional<std::string> performance_sharing_account;
  bool show_diagnostics = false;
  bool show_destinations = true;
  LibrarySort library_sort = LibrarySort::favourites;
  bool library_sort_chosen = false;
  friend bool operator==(const AppSettings&, const AppSettings&) = default;
};

struct RecentGame {
  std::string slug;
  std::uint64_t last_used_unix = 0;
  friend bool operator==(const RecentGame&, const RecentGame&) = default;
};

// The player's route preferences for one game: exits by region identifier, entries and other
// relays by relay identifier.
struct GameSettings {
  RouteMode mode = RouteMode::automatic;
  std::optional<std::string> default_region;
  std::optional<std::string> legacy_route;
  std::optional<std::string> pinned_exit;
  std::optional<std::string> preferred_exit;
  std::vector<std::string> excluded_exits;
  std::optional<std::string> preferred_ingress;
  bool strict_ingress = false;
  std::vector<std::string> excluded_relays;
  bool game_wide_exit = false;
  bool standby = true;
  std::optional<std::string> preferred_interface;
  friend bool operator==(const GameSettings&, const GameSettings&) = default;
};

struct ClientSettings {
  std::uint32_t version = kClientSettingsVersion;
  std::optional<std::string> selected_game;
  std::vector<std::string> favourites;  // in the order they were added
  std::vector<RecentGame> recents;      // most recent first
  std::map<std::string, GameSettings> games;
  AppSettings app;
  AutoRoutingSettings auto_routing;
  // Root keys this client does not know, kept as read and written back after the known ones.
  std::map<std::string, base::json::Tree> extra_keys;
  friend bool operator==(const ClientSettings&, const ClientSettings&) = default;
};

// The whole file's content; the reader's message and position on failure.
base::Result<ClientSettings, base::json::ReadError> parse_client_settings(std::string_view text);

// The file's content: two-space indented JSON in the records' key order, no final line break.
std::string format_client_settings(const ClientSettings& settings);

}  // namespace quorvan::client_core

namespace quorvan::base::json {

template <>
struct StringEnumTraits<client_core::LibrarySort> {
  static constexpr std::string_view name = "LibrarySort";
  static constexpr std::array<std::string_view, 3> names = {"name", "recent", "favourites"};
  static constexpr bool unit_object = true;
};

template <>
struct StringEnumTraits<client_core::RouteMode> {
  static constexpr std::string_view name = "RouteMode";
  static constexpr std::array<std::string_view, 2> names = {"automatic", "manual"};
  static constexpr bool unit_object = true;
};

template <>
struct RecordTraits<client_core::AppSettings> {
  using T = client_core::AppSettings;
  static constexpr std::string_view name = "AppSettings";
  static constexpr UnknownKeys unknown_keys = UnknownKeys::skip;
  static constexpr bool on() { return true; }
  static constexpr client_core::LibrarySort by_favourites() {
    return client_core::LibrarySort::favourites;
  }
  static constexpr auto fields = std::tuple{
      absent_by_default("performance_sharing_account", &T::performance_sharing_account),
      defaulted("show_diagnostics", &T::show_diagnostics),
      defaulted("show_destinations", &T::show_destinations, &on),
      defaulted("library_sort", &T::library_sort, &by_favourites),
      defaulted("library_sort_chosen", &T::library_sort_chosen),
  };
};

template <>
struct RecordTraits<client_core::RecentGame> {
  using T = client_core::RecentGame;
  static constexpr std::string_view name = "RecentGame";
  static constexpr UnknownKeys unknown_keys = UnknownKeys::skip;
  static constexpr auto fields = std::tuple{
      required("slug", &T::slug),
      required("last_used_unix", &T::last_used_unix),
  };
};

template <>
struct RecordTraits<client_core::GameSettings> {
  using T = client_core::GameSettings;
  static constexpr std::string_view name = "GameSettings";
  static constexpr UnknownKeys unknown_keys = UnknownKeys::skip;
  static constexpr bool on() { return true; }
  static constexpr auto fields = std::tuple{
      defaulted("mode", &T::mode),
      defaulted("default_region", &T::default_region),
      defaulted("legacy_route", &T::legacy_route),
      defaulted("pinned_exit", &T::pinned_exit),
      defaulted("preferred_exit", &T::preferred_exit),
      defaulted("excluded_exits", &T::excluded_exits),
      defaulted("preferred_ingress", &T::preferred_ingress),
      defaulted("strict_ingress", &T::strict_ingress),
      defaulted("excluded_relays", &T::excluded_relays),
      defaulted("game_wide_exit", &T::game_wide_exit),
      defaulted("standby", &T::standby, &on),
      defaulted("preferred_interface", &T::preferred_interface),
  };
};

}  // namespace quorvan::base::json
