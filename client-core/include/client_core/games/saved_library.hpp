#pragma once

// The player's saved library and the automatic-routing switches, kept under "auto_routing" in
// the client's settings file and written compactly by the routing controller to see whether its
// inputs changed; and the selected games derived from it that go to the route service.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "api_types/pipe/gen2_pipe.hpp"
#include "base/json/error.hpp"
#include "base/json/record.hpp"
#include "base/result.hpp"

namespace quorvan::client_core {

// How a saved location was verified: by the file's publisher, or by the player confirming a
// location the client had not seen before.
enum class LocationSource : std::uint8_t { publisher, confirmed };

struct VerifiedLocation {
  std::string path;
  std::optional<std::string> publisher;  // written as null when absent
  LocationSource source = LocationSource::publisher;
  std::uint64_t verified_unix = 0;
  friend bool operator==(const VerifiedLocation&, const VerifiedLocation&) = default;
};

struct SavedGame {
  std::optional<std::string> route_city;
  std::vector<std::string> relay_path;
  bool enabled = true;
  std::uint64_t added_unix = 0;
  std::vector<VerifiedLocation> locations;
  friend bool operator==(const SavedGame&, const SavedGame&) = default;
};

// A game process that runs with a direct connection.
struct Instance {
  std::string slug;
  std::uint32_t pid = 0;
  std::uint64_t created = 0;
  friend bool operator==(const Instance&, const Instance&) = default;
};

struct AutoRoutingSettings {
  bool routing_enabled = true;
  bool automatic = true;
  bool paused = false;
  bool start_with_windows = false;
  bool start_with_windows_chosen = false;
  std::map<std::string, SavedGame> games;  // by slug, written in ascending byte order
  std::vector<Instance> direct_instances;
  friend bool operator==(const AutoRoutingSettings&, const AutoRoutingSettings&) = default;
};

// Reads the settings tree; unknown keys are skipped, a slug given twice keeps its later value.
base::Result<AutoRoutingSettings, base::json::ReadError> read_auto_routing_settings(
    std::string_view text);

void write_auto_routing_settings(const AutoRoutingSettings& settings, std::string& out);
void write_v1_gen2_selected_game(const api_types::V1Gen2SelectedGame& game, std::string& out);
// A JSON array of the strings in ascending byte order, each once.
void write_string_set(const std::vector<std::string>& strings, std::string& out);

// Same length and, position by position, the same slug, route city, relay path and verified
// paths.
bool selected_games_equal(const std::vector<api_types::V1Gen2SelectedGame>& a,
                          const std::vector<api_types::V1Gen2SelectedGame>& b);

}  // namespace quorvan::client_core

namespace quorvan::base::json {

template <>
struct StringEnumTraits<client_core::LocationSource> {
  static constexpr std::string_view name = "LocationSource";
  static constexpr std::array<std::string_view, 2> names = {"publisher", "confirmed"};
};

template <>
struct RecordTraits<client_core::VerifiedLocation> {
  using T = client_core::VerifiedLocation;
  static constexpr std::string_view name = "VerifiedLocation";
  static constexpr UnknownKeys unknown_keys = UnknownKeys::skip;
  static constexpr auto fields = std::tuple{
      required("path", &T::path),
      optional("publisher", &T::publisher),
      required("source", &T::source),
      defaulted("verified_unix", &T::verified_unix),
  };
};

template <>
struct RecordTraits<client_core::SavedGame> {
  using T = client_core::SavedGame;
  static constexpr std::string_view name = "SavedGame";
  static constexpr UnknownKeys unknown_keys = UnknownKeys::skip;
  static constexpr bool enabled_by_default() { return true; }
  static constexpr auto fields = std::tuple{
      absent_by_default("route_city", &T::route_city),
      omitted_when_empty("relay_path", &T::relay_path),
      defaulted("enabled", &T::enabled, &enabled_by_default),
      defaulted("added_unix", &T::added_unix),
      defaulted("locations", &T::locations),
  };
};

template <>
struct RecordTraits<client_core::Instance> {
  using T = client_core::Instance;
  static constexpr std::string_view name = "Instance";
  static constexpr UnknownKeys unknown_keys = UnknownKeys::skip;
  static constexpr auto fields = std::tuple{
      required("slug", &T::slug),
      required("pid", &T::pid),
      required("created", &T::created),
  };
};

template <>
struct RecordTraits<client_core::AutoRoutingSettings> {
  using T = client_core::AutoRoutingSettings;
  static constexpr std::string_view name = "AutoRoutingSettings";
  static constexpr UnknownKeys unknown_keys = UnknownKeys::skip;
  static constexpr bool on() { return true; }
  static constexpr auto fields = std::tuple{
      defaulted("routing_enabled", &T::routing_enabled, &on),
      defaulted("automatic", &T::automatic, &on),
      defaulted("paused", &T::paused),
      defaulted("start_with_windows", &T::start_with_windows),
      defaulted("start_with_windows_chosen", &T::start_with_windows_chosen),
      defaulted("games", &T::games),
      defaulted("direct_instances", &T::direct_instances),
  };
};

}  // namespace quorvan::base::json
