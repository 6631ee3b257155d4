#pragma once

// The development mode's games watch: which games the local client asked us to look out for,
// until when, and under which revision. Revisions are readings of the connection-intent counter,
// so a command can never be replayed or come from before this service state existed.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "api_types/pipe/game_selection.hpp"
#include "api_types/status/watch_status.hpp"
#include "base/result.hpp"
#include "v1_data_plane/catalog.hpp"

namespace quorvan::v1_client_service {

using MonotonicInstant = std::chrono::steady_clock::time_point;

inline constexpr std::size_t kMaxWatchedGames = 64;
inline constexpr std::uint32_t kMaxWatchLeaseMs = 30'000;
inline constexpr std::string_view kDriverHoldNotice =
    "Automatic routing is unavailable with the current driver. Games are not held. Use explicit "
    "Connect for a single process; other flows may remain direct.";
inline constexpr std::string_view kWatchRevisionRefused =
    "stale, missing, pre-service or future WatchGames revision";

// Guarded by its owner's mutex; every operation runs with that mutex held.
struct GamesWatchGate {
  // `counter_at_creation` is the connection-intent counter when the service state was made;
  // without one every revision is refused.
  explicit GamesWatchGate(std::optional<std::uint64_t> counter_at_creation);

  std::vector<api_types::V1WatchedGame> watched_games;
  std::optional<MonotonicInstant> deadline;
  std::uint64_t last_seen_revision = 0;
  std::uint64_t last_accepted_revision = 0;
};

// True when both lists hold equal games in the same order.
bool watched_games_equal(std::span<const api_types::V1WatchedGame> a,
                         std::span<const api_types::V1WatchedGame> b);

// Takes a WatchGames command; true when the watched list changed. `upper_bound` is the
// connection-intent counter read now.
base::Result<bool> accept_watch_games(GamesWatchGate& gate,
                                      std::vector<api_types::V1WatchedGame> games,
                                      std::uint32_t lease_ms, std::uint64_t revision,
                                      std::uint64_t upper_bound, MonotonicInstant now);

// The status of a live watch, or nothing once it lapsed or was ended.
std::optional<api_types::V1WatchStatus> report_games_watch(
    const GamesWatchGate& gate, MonotonicInstant now,
    std::span<const v1_data_plane::ScannedProcess> processes, bool processes_known);

}  // namespace quorvan::v1_client_service
