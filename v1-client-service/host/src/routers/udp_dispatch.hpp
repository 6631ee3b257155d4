#pragma once

// The UDP side of a published scope as the game's router starts it: the UDP plan a selected
// game's start record carries (the chosen exit's UDP route, its physical exit, the game's process
// matchers and approved destinations) and the scope's capture worker built over the driver's
// native UDP exchange, the account's backend session and the service's relay trust. Include only
// in the host's router code, the selection's and their tests.

#include <boost/asio/any_io_executor.hpp>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api_types/backend/game_catalog.hpp"
#include "base/result.hpp"
#include "v1_client_service/udp_capture_worker.hpp"
#include "v1_client_service/udp_exit_plan.hpp"
#include "v1_client_service/udp_path.hpp"
#include "v1_client_service/udp_ticket.hpp"
#include "v1_data_plane/relays/relay_session.hpp"

namespace quorvan::v1_gen2_control {
class NativeDevice;
struct OpenedNativeScope;
}  // namespace quorvan::v1_gen2_control

namespace quorvan::v1_client_service {

struct DestinationTarget;  // selection_targets.hpp
struct DispatchRecord;     // host_dispatcher.hpp

// What a start record's scopes run their UDP worker on.
struct UdpDispatchPlan {
  UdpTicketRoute route;
  // The route's own physical exit: the key of the worker's tables and the driver's flow tag.
  UdpExitTag native_exit{};
  std::string native_exit_name;
  v1_data_plane::SessionApplication game;
  api_types::Destinations approved;
  // Sorted, distinct ingress address texts of the plan's exits: the ticket's probe filter.
  std::vector<std::string> approved_targets;
};

// The plan of a bound target whose chosen exit has a UDP route; none when it has none (the
// record then starts a listener only). "target binding absent" when nothing is bound or planned,
// "native default absent from plan" when the chosen exit is not among the plan's targets.
base::Result<std::shared_ptr<const UdpDispatchPlan>> udp_dispatch_plan(
    const DestinationTarget& target);

// What every scope's UDP worker of the service shares.
struct ScopeUdpRoad {
  std::shared_ptr<v1_gen2_control::NativeDevice> device;
  // The service's control-plane clock; tickets and paths are judged against it.
  std::shared_ptr<v1_data_plane::TicketClock> clock;
  // Opens a relay path from a checked offer, trusting the service's relay roots.
  RelayPathConnector connect;
  v1_data_plane::RelaySessionConfig session_config;
  v1_gen2_tcp::BlockingSpawner blocking;
};

// The published scope a worker serves: its owner's account session and its native opening.
struct PublishedUdpScope {
  std::shared_ptr<Gen2Scope> scope;
  std::shared_ptr<Gen2AccountBackend> owner;  // outlives the worker
  std::shared_ptr<const v1_gen2_control::OpenedNativeScope> opened;
  std::vector<driver::NativeTarget> targets;
};

// The worker's exit choice through a router's link: the bound plan read again from the router's
// plan when it changed, then the link's selection for the capture.
UdpRouteSelector link_route_selector(std::shared_ptr<GameRouterLink> link);

// The UDP route of every exit of the link's plan that has one, by physical exit, as a start
// record's plan takes its chosen exit's.
std::map<UdpExitTag, UdpTicketRoute> link_exit_routes(const GameRouterLink& link);

// The worker's inputs: captures read, exits bound and replies injected through the scope's native
// UDP exchange; one association table for the scope; exits provisioned with the account's UDP
// tickets and the road's relay trust; a session's path request asked of the backend's path
// routes and attached to the session; the registered device looked up at the account's backend;
// the account session's stop signal watched beside the scope's. With the router's `link` (one
// with a plan) the captures carry the link's route identity, each datagram leaves through the
// exit the link chooses, provisioned and its path requests asked on that exit's own route, a
// destination the driver does not relay is first probed through the plan's exits (the grants
// asked of the account's backend), and the plan's default exit is the record's chosen one; without
// it every datagram leaves through the route's own exit.
UdpWorkerInputs scope_udp_worker_inputs(const ScopeUdpRoad& road, const UdpDispatchPlan& plan,
                                        const PublishedUdpScope& published,
                                        boost::asio::any_io_executor strand,
                                        const std::shared_ptr<GameRouterLink>& link = nullptr);

// Starts the published scope's worker among its workers on `strand` (the router's) with the UDP
// plan of `record`: "start record carries no UDP plan", "UDP dispatcher not available in this
// build" without the road's UDP handles, or the worker start's refusal ("UDP scope not ready").
base::Status start_scope_udp_worker(const std::shared_ptr<const ScopeUdpRoad>& road,
                                    const DispatchRecord& record,
                                    const PublishedUdpScope& published,
                                    boost::asio::any_io_executor strand,
                                    const std::shared_ptr<GameRouterLink>& link = nullptr);

}  // namespace quorvan::v1_client_service
