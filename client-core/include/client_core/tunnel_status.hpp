#pragma once

// The client's one-record summary of the current route as the views show it. Only the state,
// the detail text and the route's identifier are filled from the route service's status; the
// other members describe the earlier editions' local tunnel and stay at their empty values.
// Plain in-memory values: never written or read as JSON.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace quorvan::client_core {

struct ConnectionState {
  struct Disconnected {
    friend bool operator==(const Disconnected&, const Disconnected&) = default;
  };
  struct Connecting {
    friend bool operator==(const Connecting&, const Connecting&) = default;
  };
  struct Connected {
    friend bool operator==(const Connected&, const Connected&) = default;
  };
  struct Reconnecting {
    friend bool operator==(const Reconnecting&, const Reconnecting&) = default;
  };
  struct Error {
    std::string message;
    friend bool operator==(const Error&, const Error&) = default;
  };
  std::variant<Disconnected, Connecting, Connected, Reconnecting, Error> value;
  friend bool operator==(const ConnectionState&, const ConnectionState&) = default;
};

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

}  // namespace quorvan::client_core
