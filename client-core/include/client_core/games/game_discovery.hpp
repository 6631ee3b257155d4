#pragma once

// Finds the running processes of the player's saved games and records where each game is
// installed (a verified location), and keeps the recorded locations whose file has gone. Driven
// once per frame; the process scan and the location check run on the runtime's blocking
// threads and answer through one-value records, so the frame never waits.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "api_types/backend/game_catalog.hpp"
#include "client_core/routing/gen2_controller.hpp"

namespace quorvan::client_core {

inline constexpr std::size_t kDiscoveryPathLimit = 32;
inline constexpr std::size_t kPublisherCacheLimit = 256;

// The lower-cased executables of the enabled saved games' usable matchers.
std::set<std::string> wanted_executable_names(
    const AutoRoutingSettings& settings, const std::vector<api_types::GameCatalogEntry>& catalogue);

// Blocking. The distinct executable paths of the running processes whose executable's file name
// (read from the image path, not the cut-off process name) is wanted, at most 32, in path order,
// each with the publisher of its file.
std::vector<DiscoveredProcess> scan_game_processes(std::set<std::string> wanted);
// Blocking. False when the file is gone, is a folder or a link, or its drive or folder is;
// any other failure (no rights, say) counts as present.
bool is_location_present(const std::string& path);

// The publisher cache's size, for its bound's test.
std::size_t publisher_cache_size();

// True when the tick changed the settings, which the caller then saves.
bool discovery_tick(Gen2Controller& c, AutoRoutingSettings& settings,
                    const std::vector<api_types::GameCatalogEntry>& catalogue,
                    Gen2ControllerHost& host, Gen2Instant now, std::uint64_t now_unix);

}  // namespace quorvan::client_core
