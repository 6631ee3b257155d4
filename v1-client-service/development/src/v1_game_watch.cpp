#include "v1_game_watch.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

#include "base/run_blocking.hpp"
#include "v1_process_scan.hpp"

namespace quorvan::v1_client_service {

namespace {

namespace asio = boost::asio;
using Processes = std::optional<std::vector<v1_data_plane::ScannedProcess>>;

std::optional<api_types::V1WatchStatus> watch_snapshot(V1ServiceState& state) {
  const auto now = std::chrono::steady_clock::now();
  return report_games_watch(state.games_watch, now, state.observed_processes,
                            process_observation_fresh(state, now));
}

}  // namespace

asio::awaitable<bool> refresh_v1_game_watch_once(std::shared_ptr<V1ServiceState> state,
                                                 BlockingSpawner blocking,
                                                 WatchedProcessQuery query) {
  const auto before = watch_snapshot(*state);
  std::vector<api_types::ProcessMatcher> matchers;
  std::uint64_t revision = 0;
  {
    auto& gate = state->games_watch;
    revision = gate.last_accepted_revision;
    const auto now = std::chrono::steady_clock::now();
    if (!gate.deadline || now >= *gate.deadline) {
      gate.watched_games.clear();
      gate.deadline.reset();
    } else {
      for (const auto& game : gate.watched_games) {
        matchers.insert(matchers.end(), game.process_matchers.begin(), game.process_matchers.end());
      }
    }
  }
  Processes found = std::vector<v1_data_plane::ScannedProcess>{};
  if (!matchers.empty()) {
    auto job = [query, matchers] { return query(matchers); };
    auto querying = base::run_blocking(blocking, std::move(job));
    auto answer = co_await std::move(querying);
    // A failed query, or a job the pool never ran, leaves the processes unknown.
    found = answer ? std::move(*answer) : Processes{};
  }
  (void)record_process_observation(*state, revision, std::move(found));
  if (watch_snapshot(*state) == before) co_return false;
  bump_status_revision(*state);
  co_return true;
}

asio::awaitable<void> refresh_v1_game_watch(std::shared_ptr<V1ServiceState> state,
                                            BlockingSpawner blocking) {
  WatchedProcessQuery query =
      [](const std::vector<api_types::ProcessMatcher>& matchers) -> Processes {
    auto found = query_game_process_state(matchers);
    if (!found.ok()) return std::nullopt;
    return std::move(found).value();
  };
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (;;) {
    co_await refresh_v1_game_watch_once(state, blocking, query);
    tick.expires_after(std::chrono::milliseconds(500));
    boost::system::error_code error;
    co_await tick.async_wait(asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return;
  }
}

}  // namespace quorvan::v1_client_service
