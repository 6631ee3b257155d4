#pragma once

// Brings a routing account's live route plans up to date from the backend: one initial route
// plan request per address family (IPv4, then IPv6), the returned destination plans handed to
// the plans of their games. A stop published on the session's stop broadcast ends the refresh
// at once, whatever it is waiting for.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <vector>

#include "api_types/backend/backend_requests.hpp"
#include "api_types/net_address.hpp"
#include "api_types/backend/route_plan.hpp"
#include "base/channel.hpp"
#include "base/result.hpp"
#include "v1_client_service/account_route_plan.hpp"
#include "v1_client_service/scope_lane.hpp"
#include "v1_data_plane/configuration/ticket_time.hpp"

namespace quorvan::v1_client_service {

struct Gen2AccountBackend;  // initial_route_plan.hpp

inline constexpr std::size_t kMaxAccountRoutePlans = 128;
inline constexpr std::size_t kMaxFamilyRoutePlans = 64;

// What the refresh asks of the account session. Both run on the caller's strand.
class AccountRoutePlanSource {
 public:
  virtual ~AccountRoutePlanSource() = default;
  // The initial route plan exchange under the account session (bounded by the earlier of 8 s and
  // the session's proof deadline).
  virtual boost::asio::awaitable<base::Result<api_types::Gen2InitialRouteResponse>>
  request_account_initial_route_plan(std::vector<api_types::Gen2InitialRouteGame> games,
                                     std::vector<api_types::IpAddress> addresses) = 0;
  // The session's ticket clock estimate, read under the session's lock.
  virtual boost::asio::awaitable<v1_data_plane::TicketClockEstimate> read_ticket_clock() = 0;
};

// The account's backend as the refresh's source: the session's initial route plan exchange and
// the session's ticket clock.
std::shared_ptr<AccountRoutePlanSource> account_backend_route_plan_source(
    std::shared_ptr<Gen2AccountBackend> account);

enum class RouteRefreshOutcome { done, stopped };

using RouteStopReceiver = base::Broadcast<bool>::Receiver;

// Done, stopped, or "account dual-family route plan capacity" (more than 128 plans, nothing
// asked) or "family route refresh refused" (a family failed; the other one still ran).
boost::asio::awaitable<base::Result<RouteRefreshOutcome>> refresh_account_route_plans(
    AccountRoutePlanSource& source, std::vector<std::shared_ptr<AccountRoutePlan>> plans,
    RouteStopReceiver stop);

// One family's step: done, stopped, or "account route plan capacity", "duplicate account route
// plan", the request's failure, "unexpected routing batch count", "duplicate routing batch game",
// "unexpected routing batch game".
boost::asio::awaitable<base::Result<RouteRefreshOutcome>> refresh_family_route_plans(
    AccountRoutePlanSource& source, const std::vector<std::shared_ptr<AccountRoutePlan>>& plans,
    RouteStopReceiver& stop);

inline constexpr std::chrono::seconds kAccountRouteRefreshInterval{35};

// The route plans of a session's games; weak, so the list never keeps a plan alive.
struct AccountRoutePlanList {
  // Owns `plans`: a request task replaces the list from the host's tables while the session's
  // refresh task, on its own strand, prunes and reads it.
  ScopeLane lane;
  std::vector<std::weak_ptr<AccountRoutePlan>> plans;
};

// The session's route refresh task: while `running` is set, at each tick of `interval` (the
// first one interval after the start) the plans of `list` still alive are refreshed, raced
// against `stop`; a refresh's failure is discarded, and plans gone meanwhile are dropped from the
// list. Ends once `stop` publishes or closes, or `running` is found clear.
boost::asio::awaitable<void> run_account_route_refresh_task(
    std::shared_ptr<AccountRoutePlanSource> source, std::shared_ptr<AccountRoutePlanList> list,
    std::shared_ptr<const std::atomic<bool>> running, RouteStopReceiver stop,
    std::chrono::milliseconds interval = kAccountRouteRefreshInterval);

// The request entry of one plan: the first relay path among its targets (in exit order), its
// slug and every exit, ascending.
api_types::Gen2InitialRouteGame game_route_request(const AccountRoutePlan& plan);

// Every target address of the plans and each relay path address, without duplicates, IPv4
// before IPv6, each family ascending.
std::vector<api_types::IpAddress> family_address_set(
    const std::vector<std::shared_ptr<AccountRoutePlan>>& plans);

}  // namespace quorvan::v1_client_service
