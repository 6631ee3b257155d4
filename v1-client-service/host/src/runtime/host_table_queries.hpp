#pragma once

// Read-only queries over the host's game router table and its local account table, the game
// task permits a router refresh takes, and the list steps of a notice's game lists. A query
// returns a new list in its table's key order. The controller's own table queries are in
// controller_table_queries.hpp.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "gen2_request_task.hpp"
#include "host_game_routers.hpp"
#include "v1_client_service/scope_port.hpp"

namespace quorvan::v1_client_service {

// Routers whose deadline is not pending: never set, or passed.
std::vector<std::string> expired_router_slugs(const GameRouterTable& routers);
// Routers that hold no start record and whose task is none or has finished.
std::vector<std::string> idle_router_slugs(const GameRouterTable& routers);
// Routers registered by `owner`.
std::vector<std::string> session_router_slugs(const GameRouterTable& routers,
                                              const RoutingOwner& owner);
// Routers registered by `owner` whose game is not in `kept`.
std::vector<std::string> session_router_slugs_outside(const GameRouterTable& routers,
                                                      const RoutingOwner& owner,
                                                      const std::set<std::string>& kept);

// A refresh's plan entries by game.
using RouterPlanTable = std::map<std::string, const GamePlanEntry*>;
// Routers that a refresh for `owner` must replace, tested in this order: the game has no plan
// entry, the entry's identity text differs from the router's, another owner registered it, its
// deadline is not pending.
std::vector<std::string> stale_router_slugs(const GameRouterTable& routers,
                                            const RouterPlanTable& plans,
                                            const RoutingOwner& owner);

// Entries whose session is no longer running.
std::vector<AccountRouteKey> stopped_session_keys(const LocalSessionTable& accounts);

// `count` game task permits, each taken without waiting; when one is not free (or there is no
// semaphore) those taken go back and the answer is "service game task capacity".
base::Result<std::vector<TaskPermit>> reserve_game_task_permits(
    const std::shared_ptr<TaskPermits>& permits, std::size_t count);

// A working record of a notice's game lists: the game, a number (0: nothing to report) and a
// flag.
struct NoticeGameRecord {
  std::string text;
  std::uint64_t number = 0;
  std::uint8_t flag = 0;
};
// The texts of the records whose flag is set, in record order.
std::vector<std::string> flagged_texts(const std::vector<NoticeGameRecord>& records);
// The texts of the records whose number is not 0 and whose text is not in `listed`.
std::vector<std::string> texts_outside_list(const std::vector<NoticeGameRecord>& records,
                                            const std::vector<std::string>& listed);
// The texts of `texts` in neither list, ascending.
std::vector<std::string> texts_in_neither(std::set<std::string> texts,
                                          const std::vector<std::string>& first,
                                          const std::vector<std::string>& second);

}  // namespace quorvan::v1_client_service
