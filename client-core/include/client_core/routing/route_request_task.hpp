#pragma once

// The first-generation route workflow: a route status's requests are scheduled once per request
// key and route generation, each as a task that asks the control plane for an exit-group ticket
// or a path offer and posts the outcome to the route service with the local command client.
// Stale work falls away by the route generation: a task whose generation moved on sends nothing.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "api_types/status/service_status.hpp"
#include "api_types/backend/set_ticket_request.hpp"
#include "api_types/backend/set_ticket_response.hpp"
#include "api_types/backend/transport_offer.hpp"
#include "backend_client/backend_client.hpp"
#include "base/channel.hpp"
#include "base/result.hpp"
#include "client_core/routing/route_control_context.hpp"
#include "route_rules/api_url.hpp"
#include "route_rules/control_requests.hpp"
#include "route_rules/network_map.hpp"
#include "route_rules/route_requests.hpp"

namespace quorvan::v1_data_plane {
class TicketClock;
}

namespace quorvan::client_core {

inline constexpr std::chrono::seconds kExitGroupRequestDeadline{5};
inline constexpr std::chrono::seconds kPathOfferDeadline{12};
inline constexpr std::chrono::seconds kRecoverPathOfferDeadline{6};
inline constexpr std::string_view kExitGroupDeadlineExceeded = "exit group request deadline exceeded";
inline constexpr std::string_view kPathDeadlineExceeded = "path request deadline exceeded";
inline constexpr std::string_view kInvalidPathRequestEndpoint = "invalid path request endpoint";
inline constexpr std::string_view kDifferentExitOffered =
    "control plane offered a different exit than requested";
inline constexpr std::string_view kRouteRequestNotApplied = "V1 route request not applied: ";
inline constexpr std::string_view kPathProbeDiagnosticsVariable = "QUORVAN_V1_PATH_PROBE_DIAGNOSTICS";

// The client's ticket clock, shared by every control-plane reply of the process.
v1_data_plane::TicketClock& client_ticket_clock();

// What the workflow does beyond the network, for tests to replace: how interfaces are listed
// and measured, the ticket clock, and where standard-error lines go.
struct RouteRequestEnvironment {
  route_rules::NetworkProbing probing;
  v1_data_plane::TicketClock* clock = nullptr;  // none: the client's
  std::function<void(const std::string& line)> report_line;  // none: standard error
};

// The guard of a route request: the captured session must still be the signed-in one, the
// context's gate, a 401 remembered as a refused credential.
route_rules::ControlRequestGuard route_request_guard(const RouteControlContext& context,
                                                     const ApiSession& session);

// POST "v1/routes/set-ticket": the reply read as `V1SetTicketResponse`, or the guard's, the
// join's, the transport's, the refusal's, "control response too large" or the JSON error.
boost::asio::awaitable<base::Result<api_types::V1SetTicketResponse>> request_exit_group_ticket(
    const backend_client::Client& client, route_rules::ApiUrl api_base,
    route_rules::ControlRequestGuard guard, ApiSession session,
    api_types::V1SetTicketRequest request);

// Measures (through the account's network map when there is one), then POSTs the body to the
// endpoint and records the offer's issue time in the clock: the offer, or the failure of the
// step that stopped it.
boost::asio::awaitable<base::Result<api_types::V1TransportOffer>> request_path_offer(
    const backend_client::Client& client, route_rules::ApiUrl api_base,
    std::shared_ptr<route_rules::NetworkMapStore> store, route_rules::ControlRequestGuard guard,
    ApiSession session, std::string endpoint, api_types::PathRequestBody body,
    RouteRequestEnvironment environment = {});

// Every ticket's claims name the requested exit region (the logical route's part after its last
// "-"), the game, and, when the request names an exit relay, that relay at the end of the path.
base::Status check_exit_group_offers(const api_types::V1SetTicketRequest& request,
                                     const api_types::V1SetTicketResponse& reply);

// The route request tasks of one owner: each on a strand of its own, aborted through its
// handle, and stopped by cancellation followed by an await of every end.
class RouteRequestTasks {
 public:
  explicit RouteRequestTasks(boost::asio::any_io_executor executor);
  RouteRequestTasks(const RouteRequestTasks&) = delete;
  RouteRequestTasks& operator=(const RouteRequestTasks&) = delete;
  // Asks the tasks still running to end; their state is shared, so they end safely later.
  ~RouteRequestTasks();

  std::shared_ptr<RouteTaskHandle> start(boost::asio::awaitable<void> body);
  std::size_t running() const;
  // Until no task runs.
  boost::asio::awaitable<void> wait_idle();
  // Aborts every task, then waits for each to end.
  boost::asio::awaitable<void> stop();

 private:
  struct Shared;
  boost::asio::any_io_executor executor_;
  std::shared_ptr<Shared> shared_;
};

// One request to its one command: a permit, the generation, the busy gate, the API policy, the
// control-plane call under its deadline, the second generation check, the post. A failure to
// post is one "V1 route request not applied: " line; nothing is retried.
boost::asio::awaitable<void> run_v1_route_request(RouteControlContext context, ApiSession session,
                                                  route_rules::RouteRequest request,
                                                  std::uint64_t generation,
                                                  RouteRequestEnvironment environment = {});

// Starts one task per request of `status` whose key is new in this route generation (at most
// 4,096 keys), unless the generation moved on or no one is signed in; never waits for them.
void schedule_v1_route_requests(RouteRequestTasks& tasks, const RouteControlContext& context,
                                const api_types::V1ServiceStatus& status,
                                const std::string& device_id,
                                std::optional<std::string> measurement_context_id,
                                std::uint64_t generation, RouteRequestEnvironment environment = {});

}  // namespace quorvan::client_core
