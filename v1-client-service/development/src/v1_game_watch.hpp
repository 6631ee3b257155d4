#pragma once

// The games-watch refresher of the development mode: every 500 ms it lets a lapsed watch go,
// looks up the processes of the watched games on the blocking pool, and marks the status
// changed only when what the client sees of the watch has changed.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <vector>

#include "v1_client_service/host_sync.hpp"
#include "v1_command_processing.hpp"
#include "v1_data_plane/catalog.hpp"

namespace quorvan::v1_client_service {

// The processes a query found, or none when it failed; read under the games-watch lock.
using WatchedProcessQuery = std::function<std::optional<std::vector<v1_data_plane::ScannedProcess>>(
    const std::vector<api_types::ProcessMatcher>&)>;
// One tick: expires the watch, queries (through `blocking`) and applies the result. True when it
// marked the status changed.
boost::asio::awaitable<bool> refresh_v1_game_watch_once(std::shared_ptr<V1ServiceState> state,
                                                        BlockingSpawner blocking,
                                                        WatchedProcessQuery query);

// Ticks until cancelled; the first tick at once, each next one a full 500 ms after the last.
boost::asio::awaitable<void> refresh_v1_game_watch(std::shared_ptr<V1ServiceState> state,
                                                   BlockingSpawner blocking);

}  // namespace quorvan::v1_client_service
