#pragma once

// After a game's files changed or went missing, the next attempt waits until every executable of
// the game is present and unchanged for 3 seconds (and at least a delay that grows with the
// attempts); files absent for too long end the wait as missing.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "v1_client_service/game_checks.hpp"
#include "v1_client_service/host_sync.hpp"
#include "v1_client_service/service_error.hpp"

namespace quorvan::v1_client_service {

inline constexpr std::chrono::seconds kGameFilesQuietSpan{3};
inline constexpr std::chrono::seconds kGameFilesPassPause{1};

using GameFileSnapshot = std::vector<GameFileState>;

// The same number of entries, each of the same kind; present entries with equal identities.
bool game_file_snapshots_equal(const GameFileSnapshot& a, const GameFileSnapshot& b);
// One entry per path, in path order.
GameFileSnapshot game_file_snapshot(const std::vector<std::string>& paths);

// 0 s below two quiet attempts, then 2, 4, 8, 16, 32 and at most 60 s.
std::chrono::seconds quiet_wait_delay(std::uint32_t quiet_attempts);
// 600 s once the game was ever ready, else 60 s.
std::chrono::seconds quiet_wait_limit(bool ever_ready);

// The wait's decisions, one pass at a time.
class QuietWaitState {
 public:
  enum class Step { ready, gave_up, again };
  QuietWaitState(Clock::time_point start, std::chrono::seconds delay, std::chrono::seconds limit)
      : start_(start), delay_(delay), limit_(limit) {}
  // A pass's snapshot, or none when its thread failed.
  Step pass(std::optional<GameFileSnapshot> snapshot, Clock::time_point now);

 private:
  Clock::time_point start_;
  std::chrono::seconds delay_;
  std::chrono::seconds limit_;
  std::optional<GameFileSnapshot> previous_;
  Clock::time_point stable_since_{};
  std::optional<Clock::time_point> first_absent_;
};

enum class QuietWaitEnd { ready, stopped };

// Takes the snapshots on the blocking pool; none when it did not run to the end.
using SnapshotTaker =
    std::function<std::optional<GameFileSnapshot>(const std::vector<std::string>&)>;

// Ready, stopped (the flag raised or its owner gone, also during a snapshot or a pause), or
// GameFilesMissing ("selected game files missing"). The executor must be a strand.
boost::asio::awaitable<base::Result<QuietWaitEnd, ServiceError>> game_files_quiet_wait(
    std::vector<std::string> paths, std::chrono::seconds delay, std::chrono::seconds limit,
    StopFlag::Receiver stop, BlockingSpawner spawn_blocking, SnapshotTaker take_snapshot = {});

}  // namespace quorvan::v1_client_service
