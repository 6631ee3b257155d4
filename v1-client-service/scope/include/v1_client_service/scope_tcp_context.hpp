#pragma once

// The handles the TCP connection tasks of one scope share: the road's own (device, ticket
// clock, route to an ingress, blocking pool, the engine's socket door) and the scope's (policy,
// targets, approved destinations, relay credentials and name, endpoint permits, route choice).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api_types/backend/game_catalog.hpp"
#include "driver/native_records.hpp"
#include "platform/model/engine_socket_events.hpp"
#include "v1_gen2_control/native_dispatcher.hpp"
#include "v1_gen2_tcp/native_session.hpp"
#include "v1_gen2_tcp/relay_credentials.hpp"
#include "v1_gen2_tcp/relayed_endpoint.hpp"

namespace quorvan::v1_data_plane {
class TicketClock;
}
namespace quorvan::v1_data_plane::routing {
struct RouteSelectionRouter;
}

namespace quorvan::v1_client_service {

// The per-game handles the connection tasks of a scope share.
struct ScopeTcpContext {
  std::shared_ptr<v1_gen2_control::NativeDevice> device;
  driver::Epw1 policy;  // the scope's policy window, naming its relay ingress
  std::vector<driver::NativeTarget> targets;
  // The game's approved destinations; none: no connection is carried.
  std::optional<api_types::Destinations> approved;
  v1_gen2_tcp::RelayCredentials credentials;
  std::shared_ptr<v1_data_plane::TicketClock> clock;
  v1_gen2_tcp::PermitSource permits;  // the account's backend session
  // Where the chosen route reaches the policy's ingress.
  std::function<api_types::SocketAddress(const api_types::SocketAddress& ingress)> relay_route;
  std::string relay_name;
  // The game router's route selection for the scope's family: each new connection's exit is its
  // choice, and each connection's outcome is reported back to it. None: the policy's ingress
  // carries every connection.
  std::shared_ptr<v1_data_plane::routing::RouteSelectionRouter> selection;
  v1_gen2_tcp::BlockingSpawner blocking;
  // How the service's sockets of a connection are told to the filtering engine (blocking): the
  // accepted one and the outbound one get the endpoint ids the redemption names them by.
  std::function<base::Result<platform::SocketEventAnswer>(const platform::SocketEvent&)>
      engine_sockets = platform::tell_engine_socket_event;
};

}  // namespace quorvan::v1_client_service
