#pragma once

// Retired game routers driven to their end: the owner's scopes of a router's applications
// stopped and waited for, then the applications' holds released, so that a new owner of the
// game never meets a scope of the old one.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "host_game_routers.hpp"
#include "v1_client_service/scope_port.hpp"

namespace quorvan::v1_client_service {

// Waits until `retired` reads true or its sender is gone, then drops the scope `number` from the
// controller. The executor must be a strand.
boost::asio::awaitable<void> forget_scope_once_retired(ScopeRegistry& controller,
                                                       std::uint64_t number,
                                                       base::Broadcast<bool>::Receiver retired);

// Starts the scope stop task of one retired router; its handle.
using EntryScopeStopStarter = std::function<ControllerTask(const RetiredGameRouter&)>;

// Until every record is drained, each on its own: a record whose router task ended (or whose
// scope stop task did not end normally) gets a scope stop task; a record whose scope stop task
// ended normally, or whose slot is empty, has its application holds released at once, whatever
// the others still wait for. The executor must be a strand.
boost::asio::awaitable<void> drain_retired_game_routers(std::vector<RetiredGameRouter> retired,
                                                        std::shared_ptr<ApplicationHolds> holds,
                                                        EntryScopeStopStarter start_stop);

// The set's release while it still holds its controller: every router stopped, its owner's
// scopes of its applications asked to stop, and retired; then, when retired routers remain,
// the drain over them (with `start_stop`) for the owner's task group to run. The set keeps no
// controller afterwards, so a second release does nothing.
std::optional<boost::asio::awaitable<void>> release_game_router_set(
    GameRouterSet& set, EntryScopeStopStarter start_stop);

}  // namespace quorvan::v1_client_service
