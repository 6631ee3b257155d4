#include "host_quiet_wait.hpp"

#include <algorithm>
#include <memory>

#include "base/async_wait.hpp"
#include "base/first_of.hpp"
#include "host_completion_observer.hpp"
#include "v1_client_service/blocking_job.hpp"
#include "v1_client_service/service_kinds.hpp"

namespace quorvan::v1_client_service {

namespace asio = boost::asio;

bool game_file_snapshots_equal(const GameFileSnapshot& a, const GameFileSnapshot& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].index() != b[i].index()) return false;
    const auto* left = std::get_if<platform::GameFileIdentity>(&a[i]);
    const auto* right = std::get_if<platform::GameFileIdentity>(&b[i]);
    if (left && right && !(*left == *right)) return false;
  }
  return true;
}

GameFileSnapshot game_file_snapshot(const std::vector<std::string>& paths) {
  GameFileSnapshot snapshot;
  snapshot.reserve(paths.size());
  for (const auto& path : paths) snapshot.push_back(classify_game_file(path));
  return snapshot;
}

std::chrono::seconds quiet_wait_delay(std::uint32_t quiet_attempts) {
  if (quiet_attempts < 2) return std::chrono::seconds{0};
  const std::uint32_t shift = std::min<std::uint32_t>(quiet_attempts - 2, 16);
  return std::chrono::seconds{std::min<std::uint64_t>(std::uint64_t{2} << shift, 60)};
}

std::chrono::seconds quiet_wait_limit(bool ever_ready) {
  return std::chrono::seconds{ever_ready ? 600 : 60};
}

QuietWaitState::Step QuietWaitState::pass(std::optional<GameFileSnapshot> snapshot,
                                          Clock::time_point now) {
  bool absent = false;
  if (!snapshot) {
    // A failed pass: the next good snapshot counts as changed.
    previous_.reset();
  } else {
    absent = std::any_of(snapshot->begin(), snapshot->end(), [](const GameFileState& entry) {
      return std::holds_alternative<GameFileMissing>(entry);
    });
    if (absent) {
      if (!first_absent_) first_absent_ = now;
    } else {
      first_absent_.reset();
    }
    if (!previous_ || !game_file_snapshots_equal(*previous_, *snapshot)) stable_since_ = now;
    previous_ = std::move(snapshot);
    using std::chrono::duration_cast;
    using std::chrono::seconds;
    if (!absent && duration_cast<seconds>(now - stable_since_) >= kGameFilesQuietSpan &&
        now - start_ >= delay_) {
      return Step::ready;
    }
  }
  if (first_absent_ && now - *first_absent_ >= limit_) return Step::gave_up;
  return Step::again;
}

namespace {

bool stop_changed(const StopFlag::Receiver& stop) {
  return stop.has_changed() || stop.sender_gone();
}

}  // namespace

asio::awaitable<base::Result<QuietWaitEnd, ServiceError>> game_files_quiet_wait(
    std::vector<std::string> paths, std::chrono::seconds delay, std::chrono::seconds limit,
    StopFlag::Receiver stop, BlockingSpawner spawn_blocking, SnapshotTaker take_snapshot) {
  if (!take_snapshot) {
    take_snapshot = [](const std::vector<std::string>& p) -> std::optional<GameFileSnapshot> {
      return game_file_snapshot(p);
    };
  }
  QuietWaitState state(Clock::now(), delay, limit);
  auto shared_paths = std::make_shared<const std::vector<std::string>>(std::move(paths));
  while (true) {
    // Reading marks the value seen: only later changes abandon the pass below.
    if (stop.borrow_and_update() || stop.sender_gone()) co_return QuietWaitEnd::stopped;
    // Raced against the stop; a stop that came with the snapshot wins, and the snapshot then
    // finishes alone, its result dropped.
    std::optional<GameFileSnapshot> snapshot;
    if (auto pass = try_start_blocking(
            spawn_blocking, [shared_paths, take_snapshot] { return take_snapshot(*shared_paths); })) {
      auto taking = base::receive(*pass);
      auto stopping = base::until_stopped(stop);
      auto raced = co_await base::first_of(std::move(taking), std::move(stopping));
      if (stop_changed(stop)) continue;
      if (auto& taken = std::get<0>(raced)) snapshot = std::move(*taken);
    }
    const auto step = state.pass(std::move(snapshot), Clock::now());
    if (step == QuietWaitState::Step::ready) co_return QuietWaitEnd::ready;
    if (step == QuietWaitState::Step::gave_up) {
      co_return base::fail(ServiceError::of(GameFilesMissing{}));
    }
    const bool stopped = co_await wait_or_stop(kGameFilesPassPause, stop);
    if (stopped) co_return QuietWaitEnd::stopped;
  }
}

}  // namespace quorvan::v1_client_service
