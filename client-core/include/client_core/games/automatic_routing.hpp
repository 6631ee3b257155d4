#pragma once

// Which catalogue matchers prove a saved game's executable, how a path stands against its
// verified locations, and the selection of saved games that turns routing on, with one status
// per saved game.

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api_types/backend/game_catalog.hpp"
#include "api_types/pipe/game_selection.hpp"
#include "api_types/pipe/gen2_pipe.hpp"
#include "base/result.hpp"
#include "client_core/games/saved_games.hpp"
#include "client_core/games/saved_library.hpp"

namespace quorvan::client_core {

enum class MatcherRefusal : std::uint8_t { Invalid, Empty, Unsupported };

// The game's matchers that name a publisher, in their order, when none needs command-line or
// parent tests; never empty.
base::Result<std::vector<api_types::ProcessMatcher>, MatcherRefusal> parse_simple_process_matchers(
    const api_types::GameCatalogEntry& game);

// A plain executable path on a drive letter, without a further ':', a '"' or a "." piece.
bool is_drive_exe_path(std::string_view path);

enum class LocationClass : std::uint8_t { Verified, UnlistedProvable, Unverified, InvalidPath };

LocationClass classify_verified_location(std::span<const VerifiedLocation> locations,
                                         std::string_view path,
                                         const std::optional<std::string>& publisher,
                                         bool matcher_names_publisher);

// Whether the running process stands at a location that should be recorded as verified.
bool process_location_update_wanted(std::span<const api_types::ProcessMatcher> matchers,
                                    const SavedGame& game, const ProcessFacts& process);

namespace saved_game_status {
struct Off {};
struct NoVerifiedLocation {};
struct LocationRefused {};
struct CatalogueEntryUnusable {};
struct NoPublisherMatcher {};
struct UnsupportedMatchers {};
struct SharedLocation {
  std::vector<std::string> slugs;  // ascending
};
struct Selected {
  bool running = false;
};
struct InvalidRouteChoice {};
}  // namespace saved_game_status

struct SavedGameStatus {
  std::variant<saved_game_status::Off, saved_game_status::NoVerifiedLocation,
               saved_game_status::LocationRefused, saved_game_status::CatalogueEntryUnusable,
               saved_game_status::NoPublisherMatcher, saved_game_status::UnsupportedMatchers,
               saved_game_status::SharedLocation, saved_game_status::Selected,
               saved_game_status::InvalidRouteChoice>
      value;
};

struct SavedGameSelection {
  api_types::V1Gen2Selection selection;
  std::map<std::string, SavedGameStatus> statuses;
};

inline constexpr std::size_t kSelectionMessageLimit = 1'048'576;

// The selection message and one status per saved game; fails whole on a zero revision or a
// capacity. `path_allowed` is asked once per location that a matcher accepts.
base::Result<SavedGameSelection> build_saved_game_selection(
    const AutoRoutingSettings& settings, std::span<const api_types::GameCatalogEntry> catalogue,
    std::span<const ProcessFacts> processes, std::uint64_t revision,
    const std::function<bool(std::string_view)>& path_allowed);

}  // namespace quorvan::client_core
