#pragma once

// While an account is signed in one background task watches how the routed game's own
// connection performs: every 10 s it reads the Tolvar game's newest battle-server ping (with an
// ICMP round trip to the same server) when the player's games hold it, and every 300 s it sends a
// route performance report with that sample, the games and fresh relay measurements. The frame
// supervises the task: it starts it for the signed-in account and context, feeds it the games
// list at most every 2 s, restarts it when it ended or the account changed, and stops it when
// nobody is signed in.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api_types/backend/measurement_reports.hpp"
#include "base/channel.hpp"
#include "client_core/games/saved_library.hpp"
#include "client_gui/tasks/backend_requests.hpp"
#include "client_gui/gen2_frame_seams.hpp"
#include "client_gui/tasks/game_ping.hpp"
#include "client_gui/window/gui_runtime.hpp"
#include "client_gui/tasks/shared_context.hpp"

namespace quorvan::client_gui {

using RoutePerformanceClock = std::chrono::steady_clock;
using RoutePerformanceGames = std::vector<api_types::GameRoutePerformance>;

inline constexpr std::chrono::seconds kRoutePerformanceTick{10};
inline constexpr std::chrono::seconds kRoutePerformanceReportEvery{300};
inline constexpr std::chrono::seconds kRoutePerformanceUploadLimit{15};
inline constexpr std::chrono::seconds kRoutePerformanceFeedEvery{2};
inline constexpr std::string_view kClientVersion = "1.0.11";

// What the task waits on and calls; the production one is `route_performance_services`.
struct RoutePerformanceServices {
  // Waits for the next 10-s tick (the first at once; missed ticks are skipped) and gives its time.
  std::function<boost::asio::awaitable<RoutePerformanceClock::time_point>()> next_tick;
  // Reads the log for a sample; runs on the blocking pool.
  std::function<boost::asio::awaitable<GameServerRead>(std::filesystem::path, GameLogCursor)>
      read_sample;
  // Sends one report, bounded by 15 s; the outcome is dropped.
  std::function<boost::asio::awaitable<void>(api_types::RoutePerformanceReport)> upload;
  std::optional<std::filesystem::path> log_path;
  std::uint32_t windows_build = 0;
};

RoutePerformanceServices route_performance_services(SharedContextHandle context,
                                                    base::BlockingSpawner blocking_pool);

// Never ends by itself: only cancellation stops it.
boost::asio::awaitable<void> run_route_performance(
    base::Broadcast<RoutePerformanceGames>::Receiver games, RoutePerformanceServices services);

// One report: fresh relay measurements, then "v1/route-performance" with the routing credential.
boost::asio::awaitable<ApiResult<void>> upload_route_performance(
    api_types::RoutePerformanceReport report, SharedContextHandle context);

// The frame's record of the running task.
struct RoutePerformanceFeed {
  std::optional<std::string> account;
  SharedContextHandle context;
  std::optional<base::Broadcast<RoutePerformanceGames>::Sender> games;
  std::optional<AbortHandle> task;
  std::optional<RoutePerformanceClock::time_point> next_refresh;
};

using RoutePerformanceStarter = std::function<AbortHandle(
    base::Broadcast<RoutePerformanceGames>::Receiver, SharedContextHandle)>;

// Once per frame; `context` and `account` only while signed in and not shutting down.
void supervise_route_performance(RoutePerformanceFeed& feed, const SharedContextHandle& context,
                                 const std::optional<std::string>& account,
                                 const std::function<RoutePerformanceGames()>& build_games,
                                 const RoutePerformanceStarter& start,
                                 RoutePerformanceClock::time_point now =
                                     RoutePerformanceClock::now());
// The report's games: each of My games by slug, with what the routing view measured of it (each
// routed destination's direct round trip and relay chain, the game's relay ping).
RoutePerformanceGames route_performance_games(const client_core::AutoRoutingSettings& settings,
                                              const GameCardTables& tables);
// The starter that runs the task on the window's runtime.
RoutePerformanceStarter route_performance_starter(GuiRuntime& runtime);

}  // namespace quorvan::client_gui
