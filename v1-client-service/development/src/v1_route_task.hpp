#pragma once

// The life of one development-mode route: its route set started over the primary offer, the
// loopback listeners that receive the game's redirected connections, the wait for the game's
// process, one authority run per process, and the routing evidence and warm exits saved when a
// process run ends. Everything it learns is published into the shared V1 status.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api_types/pipe/game_selection.hpp"
#include "api_types/relay_wire.hpp"
#include "api_types/pipe/routing_config.hpp"
#include "api_types/backend/transport_offer.hpp"
#include "base/channel.hpp"
#include "base/random_order.hpp"
#include "base/result.hpp"
#include "v1_client_service/host_sync.hpp"
#include "v1_command_processing.hpp"
#include "v1_data_plane/relays/relay_session.hpp"
#include "v1_data_plane/route_sets/route_set_types.hpp"
#include "v1_client_service/v1_datagram_path.hpp"
#include "v1_route_authority.hpp"
#include "v1_start_checks.hpp"

namespace quorvan::v1_data_plane {
class RouteSet;
class RouteSetTasks;
}  // namespace quorvan::v1_data_plane

namespace quorvan::v1_client_service {

inline constexpr const char* kV1ServiceVersion = "1.0.11";
inline constexpr const char* kTestRootMissing =
    "loopback test ingress requires QUORVAN_V1_TEST_ROOT_PEM";
inline constexpr const char* kTestRootEmpty = "test root file is empty";

struct V1RouteRequest {
  api_types::V1GameSelection game;
  api_types::V1TransportOffer primary;
  std::optional<api_types::V1TransportOffer> standby;
  std::optional<api_types::V1RoutingConfig> routing;
  std::optional<std::vector<std::string>> verified_paths;
  bool test_ingress = false;
};

struct V1RouteTaskContext {
  std::shared_ptr<V1ServiceState> state;
  std::uint64_t route_serial = 0;
  std::shared_ptr<V1RouteAuthority> authority;
  // The route set slot the local command handler reaches; the runner empties it at the end.
  std::shared_ptr<V1RouteHolder> holder;
  base::StopFlag::Receiver stop;
  std::chrono::steady_clock::time_point service_started;
  BlockingSpawner blocking;
  V1StartEnvironment environment;
  // Tests bind the listeners elsewhere; the driver redirects to kV1RedirectPort.
  std::uint16_t listener_port = kV1RedirectPort;
};

// Marks the status changed (while route `serial` may write it) whenever the route set changes
// or its path requests differ, so a waiter learns of a new path request within 500 ms. A change
// and a due look at the requests are of equal weight: each wake-up takes one of them from a
// random start, and the other stays ready for the next, so neither is lost when both come at
// once. Runs until cancelled.
boost::asio::awaitable<void> route_status_refresher(
    std::shared_ptr<v1_data_plane::RouteSet> route_set, std::shared_ptr<V1ServiceState> state,
    std::uint64_t serial);

// What the route's wait for its game's process woke for.
enum class V1RouteWake { stop, health, scan };

// The route's wait while no game process is selected: its stop, a due health check of the route
// set and a due process scan are of equal weight, so each wake-up takes the first ready one from
// a random start and the others stay ready for the next; otherwise sleeps until the earlier due
// instant or the stop, whichever comes first.
boost::asio::awaitable<V1RouteWake> wait_v1_route_events(
    const base::StopFlag::Receiver& stop, std::chrono::steady_clock::time_point next_health,
    std::chrono::steady_clock::time_point next_scan, base::RandomOrder& order);

// The test roots named by QUORVAN_V1_TEST_ROOT_PEM, as DER certificates.
base::Result<std::vector<api_types::Bytes>> load_test_root_certificates(
    const V1StartEnvironment& environment);

// The interface an offer's path is bound to: system routing when it names none, else the
// machine's interface of that id ("selected Internet interface is unavailable").
base::Result<v1_data_plane::InterfaceChoice> v1_interface_choice(
    const std::optional<std::string>& interface_id, const V1StartEnvironment& environment);

// The relay connection of an offer as a session path, on the interface the offer names.
boost::asio::awaitable<base::Result<std::shared_ptr<v1_data_plane::PathTransport>>>
connect_v1_offer(const api_types::V1TransportOffer& offer, v1_data_plane::TicketClock& clock,
                 const std::vector<api_types::Bytes>& roots, const V1StartEnvironment& environment);

// Opens the route set's start group over the primary offer (the standby offer, when there is
// one, becomes the session's second path): "route set already started", "start offer has no
// exit", or the connection's error. What the session's relay delivers goes to `datagrams`.
boost::asio::awaitable<base::Status> start_v1_route_set(
    std::shared_ptr<v1_data_plane::RouteSet> route_set,
    std::shared_ptr<v1_data_plane::RouteSetTasks> tasks, const V1RouteRequest& request,
    v1_data_plane::TicketClock& clock, std::vector<api_types::Bytes> roots,
    const V1StartEnvironment& environment, std::shared_ptr<V1SessionDatagrams> datagrams = nullptr);

// What a further exit group's session is opened with beside its offer.
struct V1GroupSessionContext {
  v1_data_plane::SessionApplication application;
  std::vector<api_types::Bytes> roots;
  V1StartEnvironment environment;
  std::shared_ptr<v1_data_plane::RouteSetTasks> tasks;
  std::shared_ptr<V1SessionDatagrams> datagrams;
};

// A further exit group's relay session over its primary offer, on the interface the route's
// offer check chose, and over `prepared` (a link opened ahead, still without a hello) when one
// is given: the offer's refusal, the connection's or the hello's error, or, when the exit is not
// ready within 5 s, the readiness wait's ("exit readiness confirmation timed out", "exit
// activation failed", "exit activation closed"); a session that never became ready is closed.
boost::asio::awaitable<base::Result<v1_data_plane::ExitSessionHandle>> open_v1_group_session(
    const api_types::V1TransportOffer& primary,
    std::unique_ptr<v1_data_plane::RelayConnection> prepared,
    const std::optional<std::string>& interface, v1_data_plane::TicketClock& clock,
    const V1GroupSessionContext& context);

// Runs until the stop signal or a failure; the route set stays in the state's slot for the
// runner to stop.
boost::asio::awaitable<base::Status> v1_route_task(V1RouteRequest request,
                                                   V1RouteTaskContext context);

// The route runner: awaits the task, reports its error on standard error and in the status,
// then takes the route set out of the holder and stops it. Raises `ended` last.
boost::asio::awaitable<void> run_v1_session(V1RouteRequest request, V1RouteTaskContext context,
                                            std::shared_ptr<base::Broadcast<bool>::Sender> ended);

}  // namespace quorvan::v1_client_service
