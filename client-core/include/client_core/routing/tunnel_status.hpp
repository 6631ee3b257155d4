#pragma once

// The client's one-record summary of the current route as the views show it. Only the state,
// the detail text and the route's identifier are filled from the route service's status; the
// other members describe the earlier editions' local tunnel and stay at their empty values.
// Plain in-memory values: never written or read as JSON.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "api_types/status/service_status.hpp"
#include "client_core/routing/connection_status.hpp"

namespace quorvan::client_core {

// Which kinds of traffic run through the tunnel.
struct RouteDiagnostic {
  bool game_via_tunnel = false;
  bool control_via_tunnel = false;
  bool relay_via_tunnel = false;
  friend bool operator==(const RouteDiagnostic&, const RouteDiagnostic&) = default;
};

// The route-table status of the test edition.
struct KestrinStatus {
  bool enabled = false;
  std::uint64_t cidr_count = 0;
  std::uint64_t installed_routes = 0;
  std::string create_date;
  std::string sync_token;
  friend bool operator==(const KestrinStatus&, const KestrinStatus&) = default;
};

// The routed game of the earlier edition.
enum class TunnelGame : std::uint8_t { zilo, kestrin_legends };

// `state` is the one connection state of the client (its error detail set only in the error
// phase).
struct TunnelStatus {
  ConnectionState state;
  std::optional<std::string> relay_name;
  std::optional<std::string> route_id;
  std::optional<std::uint64_t> last_handshake_secs_ago;
  std::uint64_t tx_bytes = 0;
  std::uint64_t rx_bytes = 0;
  std::optional<RouteDiagnostic> route;
  std::optional<TunnelGame> game;
  std::optional<KestrinStatus> kestrin;
  bool sgp_backup_active = false;
  std::optional<std::string> detail;
  bool sgp_failover_managed = false;
  friend bool operator==(const TunnelStatus&, const TunnelStatus&) = default;
};

// The record of one route-service status: the state and detail text of its route summary
// (idle: disconnected; a failed route: the error with its text; connected; otherwise
// connecting, a recovering route included, never reconnecting) and the service's logical route
// as `route_id`; every other member empty. `now` is as the summary takes it.
TunnelStatus tunnel_status_from_service_status(
    const api_types::V1ServiceStatus& status,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace quorvan::client_core
