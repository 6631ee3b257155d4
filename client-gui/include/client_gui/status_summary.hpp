#pragma once

// What the views keep of the route service's status: the connection state, the route it reports,
// whether the backup relay path is in use and the two traffic counters.

#include <cstdint>
#include <optional>
#include <string>

namespace quorvan::client_gui {

enum class ConnectionState : std::uint8_t { disconnected, connecting, connected, interrupted, message };

struct StatusSummary {
  ConnectionState state = ConnectionState::disconnected;
  std::string message;                  // the service's text, for `message`
  std::optional<std::string> route_id;  // the route the service reports
  bool backup_path = false;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  std::optional<bool> flag;
};

// Connected or interrupted: traffic flows, or flowed a moment ago.
inline bool is_connected_state(ConnectionState state) {
  return state == ConnectionState::connected || state == ConnectionState::interrupted;
}

}  // namespace quorvan::client_gui
