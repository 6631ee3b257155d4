#pragma once

// Before a development-mode route is armed for a game process, how many TCP connections towards
// public addresses and how many UDP sockets that process already holds.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api_types/net_address.hpp"
#include "base/result.hpp"
#include "platform/network/socket_owners.hpp"

namespace quorvan::v1_client_service {

struct OwnedTcpConnection {
  api_types::SocketAddress remote;  // port in host byte order
  std::uint32_t state = 0;          // platform::TcpState numbering
  friend bool operator==(const OwnedTcpConnection&, const OwnedTcpConnection&) = default;
};

struct OwnedUdpSocket {
  friend bool operator==(const OwnedUdpSocket&, const OwnedUdpSocket&) = default;
};

using OwnedSocket = std::variant<OwnedTcpConnection, OwnedUdpSocket>;

struct SocketSnapshot {
  std::uint64_t tcp_connections = 0;
  std::uint64_t udp_sockets = 0;
};

// The three diagnostics values the snapshot sets.
struct SocketSnapshotDiagnostics {
  std::optional<std::uint64_t> pre_arm_tcp_connections;
  std::optional<std::uint64_t> pre_arm_udp_sockets;
  std::optional<std::string> socket_snapshot_error;
};

// The sockets of process `pid`: TCP over IPv4, TCP over IPv6, UDP over IPv4, UDP over IPv6, each
// in table order. Blocks for the system calls; meant for a blocking-pool thread.
base::Result<std::vector<OwnedSocket>> read_socket_owner_table(platform::SocketOwnerTables& tables,
                                                               std::uint32_t pid);

// Counts UDP sockets, and TCP connections that are opening or established towards public peers.
SocketSnapshot summarize_socket_snapshot(std::vector<OwnedSocket> sockets);

void record_socket_snapshot(const base::Result<SocketSnapshot>& outcome,
                            SocketSnapshotDiagnostics& diagnostics);

// The error recorded when the blocking task itself did not complete.
base::Error socket_snapshot_task_failed(const base::Error& cause);

}  // namespace quorvan::v1_client_service
