#pragma once

// The connection task of one diverted TCP connection of a scope: its destination checked against
// the game's approval, the connection redeemed at the driver ("tcp_native_admission"), its native
// session opened, the backend's permit taken (3 s), the relay connection opened and checked
// ("tcp_endpoint_open"), and then the endpoint's lease task carries it until it ends
// ("tcp_cancelled" or "tcp_pump_result"). Include only in the scope code's sources and tests.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_types/backend/game_catalog.hpp"
#include "driver/endpoint_records.hpp"
#include "platform/model/engine_socket_events.hpp"
#include "v1_client_service/scope_tcp_context.hpp"
#include "v1_client_service/scope_tcp_dispatcher.hpp"
#include "v1_client_service/scope_tcp_lease.hpp"
#include "v1_gen2_control/native_endpoint_lease.hpp"

namespace quorvan::v1_data_plane::routing {
struct RouteSelectionRouter;
struct CandidateIdentity;
}  // namespace quorvan::v1_data_plane::routing

namespace quorvan::v1_client_service {

// A TCP socket of the service between `local` and `remote`, as the engine's door names it.
platform::ConnectQuery engine_tcp_socket(const api_types::SocketAddress& local,
                                         const api_types::SocketAddress& remote);

inline constexpr std::chrono::seconds kEndpointPermitBound{3};

// How a connection task ended, for the caller's tests and counters.
struct ConnectionEnd {
  std::string failure;  // empty when the endpoint was carried to its end
  std::uint16_t permit_http_status = 0;  // the backend's status when it refused the permit
  // The worker stage of a failure: 4 the relay permit, 5 the relay open.
  std::optional<std::uint8_t> stage;
  // The endpoint record the driver admitted, once it did; whether the endpoint opened.
  std::optional<std::array<std::uint8_t, 448>> admitted;
  bool opened = false;
  std::optional<EndpointTaskOutcome> outcome;
  // The scope's first stop, when the scope had stopped by the connection's end: a connection
  // failed by the scope's stop says what stopped the scope.
  std::optional<ScopeEndRecord> scope_end;
};

// The identity a native connection candidate carries, and the one a scope's published policy
// gives its listener: a candidate belongs to the game router when the two are equal.
v1_data_plane::routing::CandidateIdentity candidate_identity(const driver::Epc1& candidate);
v1_data_plane::routing::CandidateIdentity listener_identity(const driver::Epw1& policy);

ConnectionTask scope_tcp_connection_task(std::shared_ptr<const ScopeTcpContext> context,
                                         std::function<void(ConnectionEnd)> ended = {});

// The warning a failed connection of `game`'s scope `scope` is reported with (event 18230): "Gen2
// TCP connection failed game=... scope=... stage=... permit_status=... pid=... reason=...",
// stage and status "none" when the end carries none, and " scope_end=<origin>/<operation>"
// before the reason once the scope had stopped; none for a connection carried to its end.
std::optional<std::string> format_tcp_connection_failed(const ConnectionEnd& end,
                                                        std::string_view game, std::uint64_t scope,
                                                        std::uint32_t pid);
// The production listener's `ended`: a failed connection's warning goes to the service's log
// (standard error) and, under the game-setup events' hourly budget, to the event log.
std::function<void(ConnectionEnd)> report_tcp_connection_failures(std::string game,
                                                                  std::uint64_t scope);

// The outbound socket a connection will be carried on, as prepared: bound to a port of its own
// and connected nowhere, else "prepared not unconnected bound".
base::Status check_prepared_socket(const boost::asio::ip::tcp::socket& prepared);

// The relay ingress a policy window names.
api_types::SocketAddress policy_ingress(const driver::Epw1& policy);

}  // namespace quorvan::v1_client_service
