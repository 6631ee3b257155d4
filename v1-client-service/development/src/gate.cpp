#include "gate.hpp"

#include <algorithm>
#include <limits>
#include <string>

namespace quorvan::v1_client_service {

GamesWatchGate::GamesWatchGate(std::optional<std::uint64_t> counter_at_creation)
    : last_seen_revision(counter_at_creation.value_or(std::numeric_limits<std::uint64_t>::max())) {}

bool watched_games_equal(std::span<const api_types::V1WatchedGame> a,
                         std::span<const api_types::V1WatchedGame> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

base::Result<bool> accept_watch_games(GamesWatchGate& gate,
                                      std::vector<api_types::V1WatchedGame> games,
                                      std::uint32_t lease_ms, std::uint64_t revision,
                                      std::uint64_t upper_bound, MonotonicInstant now) {
  if (revision > upper_bound || revision <= gate.last_seen_revision) {
    return base::fail(std::string(kWatchRevisionRefused));
  }
  gate.last_seen_revision = revision;
  if (std::any_of(games.begin(), games.end(), [](const auto& game) { return game.hold; })) {
    return base::fail(std::string(kDriverHoldNotice));
  }
  gate.last_accepted_revision = revision;
  if (games.size() > kMaxWatchedGames) games.resize(kMaxWatchedGames);
  bool changed = !watched_games_equal(games, gate.watched_games);
  gate.watched_games = std::move(games);
  std::uint32_t lease = std::min(lease_ms, kMaxWatchLeaseMs);
  if (lease == 0) {
    gate.deadline.reset();
    gate.watched_games.clear();
    return changed;
  }
  gate.deadline = now + std::chrono::milliseconds(lease);
  return changed;
}

std::optional<api_types::V1WatchStatus> report_games_watch(
    const GamesWatchGate& gate, MonotonicInstant now,
    std::span<const v1_data_plane::ScannedProcess> processes, bool processes_known) {
  if (!gate.deadline || now >= *gate.deadline) return std::nullopt;
  api_types::V1WatchStatus status;
  status.policy_revision = gate.last_accepted_revision;
  status.processes_known = processes_known;
  for (const auto& game : gate.watched_games) status.observed_slugs.push_back(game.slug);
  for (const auto& process : processes) {
    status.observed_processes.push_back({process.pid, process.created});
  }
  for (const auto& game : gate.watched_games) {
    for (const auto& process : processes) {
      auto matcher = std::find_if(
          game.process_matchers.begin(), game.process_matchers.end(),
          [&](const auto& m) { return v1_data_plane::match_process_matcher(m, process); });
      if (matcher == game.process_matchers.end()) continue;
      status.running.push_back(api_types::V1RunningGame{game.slug, process.pid, process.created,
                                                        process.path, process.publisher,
                                                        matcher->publisher.has_value()});
    }
  }
  status.hold_error = std::string(kDriverHoldNotice);
  return status;
}

}  // namespace quorvan::v1_client_service
