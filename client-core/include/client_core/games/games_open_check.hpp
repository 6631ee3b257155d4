#pragma once

// Before an update is installed the client looks for running games: the update waits while one
// runs, and while it cannot be sure that none does.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api_types/backend/game_catalog.hpp"
#include "base/result.hpp"
#include "client_core/games/saved_library.hpp"

namespace quorvan::client_core {

// Unsure: a scan failed, or no game runs but some enabled saved game's executable is unknown.
enum class GamesOpenResult : std::uint8_t { Unsure, NoneOpen, Open };

struct GamesOpenCheck {
  GamesOpenResult result = GamesOpenResult::Unsure;
  std::string executable;  // with Open: the running game's name as the process list gives it
  std::optional<std::chrono::steady_clock::time_point> checked_at;
};

// The process scan: the first running process named like one of the names, or a Win32 error.
using RunningProcessFinder = std::function<base::Result<std::optional<std::string>, std::uint32_t>(
    const std::vector<std::string>& names)>;
// The updater's own scan of the running processes.
RunningProcessFinder system_running_process_finder();

// The executable names looked for, in order, and whether every enabled saved game's is known.
struct GameExecutableNames {
  std::vector<std::string> names;
  bool all_known = true;
};
GameExecutableNames game_executable_names(const AutoRoutingSettings& settings,
                                          const std::vector<api_types::GameCatalogEntry>& catalogue);

// Scans again unless `force` is clear and the last scan is less than one whole second old.
void check_games_open(GamesOpenCheck& check, bool force, const AutoRoutingSettings& settings,
                      const std::vector<api_types::GameCatalogEntry>& catalogue,
                      const RunningProcessFinder& find,
                      std::chrono::steady_clock::time_point now);

// "Checking whether any games are open…", "Starting the update…" or "Close {name} to update
// Quorvan."
std::string update_wait_text(const GamesOpenCheck& check);

}  // namespace quorvan::client_core
