/*
 * Counts the TCP connections and UDP sockets that one process owns, from the Windows socket owner
 * tables. TCP and UDP are read separately for IPv4 and IPv6, rows of other processes are dropped,
 * and the rest become typed entries that the summary counts. If one table fails, the whole reading
 * fails, so partial counts are not reported. The diagnostics then hold either both counts or an
 * error text.
 */
#include "socket_snapshot.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <span>

#include "base/little_endian.hpp"
#include "v1_data_plane/destination_policy.hpp"

namespace quorvan::v1_client_service {

namespace {

constexpr std::size_t kFirstBufferBytes = 1024;
constexpr std::size_t kBufferSlackBytes = 1024;
// Includes the first read, so there are at most three retries.
constexpr int kMaxReads = 4;

using TableCall = std::function<std::uint32_t(std::span<std::uint8_t>, std::uint32_t&)>;

// Does no bounds check: four bytes from the offset on must lie inside the span.
std::uint32_t u32_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  return base::load_le<std::uint32_t>(bytes.data() + at);
}

// The low 16 bits of a port field hold the port in network byte order.
std::uint16_t port_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  // Port 443 is 0x01BB, stored as the bytes 01 BB. The little-endian load gives 0xBB01, and the
  // swap restores 0x01BB. The mask drops the upper half of the field, which is not part of the
  // port.
  auto low = static_cast<std::uint16_t>(u32_at(bytes, at) & 0xffff);
  return static_cast<std::uint16_t>((low & 0xff) << 8 | low >> 8);
}

template <std::size_t N>
std::array<std::uint8_t, N> bytes_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  std::array<std::uint8_t, N> out{};
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), N, out.begin());
  return out;
}

// Reads one table and returns the rows owned by `pid`, copied out of the buffer.
base::Result<std::vector<std::vector<std::uint8_t>>> read_table(const TableCall& call,
                                                                std::size_t row_size,
                                                                std::size_t pid_offset,
                                                                std::uint32_t pid) {
  std::size_t size = kFirstBufferBytes;
  for (int read = 1;; ++read) {
    std::vector<std::uint8_t> buffer(size, 0);
    std::uint32_t reported = 0;
    std::uint32_t code = call(buffer, reported);
    if (code == platform::kErrorInsufficientBuffer) {
      if (read == kMaxReads) return base::fail("socket owner table changed size on every retry");
      // The table can grow between two calls, hence the slack on top of the reported size. A
      // reported 2050 is rounded down to 2048 and gives 3072 bytes; the slack more than makes up
      // for the rounding.
      size = std::size_t{reported / 4 * 4} + kBufferSlackBytes;
      continue;
    }
    if (code != 0) {
      return base::fail("socket owner table read failed: Windows error " + std::to_string(code));
    }
    // Never trust an entry count the buffer cannot hold.
    std::size_t rows = std::min<std::size_t>(u32_at(buffer, 0), (buffer.size() - 4) / row_size);
    std::vector<std::vector<std::uint8_t>> kept;
    for (std::size_t i = 0; i < rows; ++i) {
      auto row = std::span<const std::uint8_t>(buffer).subspan(4 + i * row_size, row_size);
      // Copied because the buffer ends with this pass of the loop.
      if (u32_at(row, pid_offset) == pid) kept.emplace_back(row.begin(), row.end());
    }
    return kept;
  }
}

// The returned call refers to the tables object and must not outlive it.
TableCall tcp_table(platform::SocketOwnerTables& tables, std::uint32_t family) {
  return [&tables, family](std::span<std::uint8_t> buffer, std::uint32_t& needed) {
    return tables.get_extended_tcp_table(buffer, needed, family,
                                         platform::kTcpTableOwnerPidConnections);
  };
}

TableCall udp_table(platform::SocketOwnerTables& tables, std::uint32_t family) {
  return [&tables, family](std::span<std::uint8_t> buffer, std::uint32_t& needed) {
    return tables.get_extended_udp_table(buffer, needed, family, platform::kUdpTableOwnerPid);
  };
}

}  // namespace

// The four reads happen one after another, so the result is not a picture of a single instant.
base::Result<std::vector<OwnedSocket>> read_socket_owner_table(platform::SocketOwnerTables& tables,
                                                               std::uint32_t pid) {
  std::vector<OwnedSocket> sockets;

  // In an IPv4 TCP row the state is at 0, the remote address at 12, the remote port at 16 and the
  // owner at 20. Address bytes are already in network order and are copied as they stand.
  auto tcp4 = read_table(tcp_table(tables, platform::kAfInet), platform::kTcp4RowSize, 20, pid);
  if (!tcp4) return base::fail(tcp4.error());
  for (const auto& row : *tcp4) {
    sockets.push_back(OwnedTcpConnection{
        api_types::SocketAddress::ipv4(bytes_at<4>(row, 12), port_at(row, 16)), u32_at(row, 0)});
  }

  // The IPv6 row has a different order: remote address at 24, remote port at 44, then the state at
  // 48 and the owner at 52.
  auto tcp6 = read_table(tcp_table(tables, platform::kAfInet6), platform::kTcp6RowSize, 52, pid);
  if (!tcp6) return base::fail(tcp6.error());
  for (const auto& row : *tcp6) {
    sockets.push_back(OwnedTcpConnection{
        api_types::SocketAddress::ipv6(bytes_at<16>(row, 24), port_at(row, 44)), u32_at(row, 48)});
  }

  auto udp4 = read_table(udp_table(tables, platform::kAfInet), platform::kUdp4RowSize, 8, pid);
  if (!udp4) return base::fail(udp4.error());
  // UDP rows carry no remote end, so only their number is kept.
  sockets.insert(sockets.end(), udp4->size(), OwnedUdpSocket{});

  auto udp6 = read_table(udp_table(tables, platform::kAfInet6), platform::kUdp6RowSize, 24, pid);
  if (!udp6) return base::fail(udp6.error());
  sockets.insert(sockets.end(), udp6->size(), OwnedUdpSocket{});

  return sockets;
}

SocketSnapshot summarize_socket_snapshot(std::vector<OwnedSocket> sockets) {
  SocketSnapshot snapshot;
  for (const OwnedSocket& socket : sockets) {
    if (std::holds_alternative<OwnedUdpSocket>(socket)) {
      ++snapshot.udp_sockets;
      continue;
    }
    const auto& tcp = std::get<OwnedTcpConnection>(socket);
    // Listening and closing connections do not count; one still being opened does.
    bool live = tcp.state == static_cast<std::uint32_t>(platform::TcpState::syn_sent) ||
                tcp.state == static_cast<std::uint32_t>(platform::TcpState::established);
    // Connections to non-public addresses are left out. UDP sockets, having no peer to test, were
    // all counted above.
    if (live && v1_data_plane::check_public_ip_address(tcp.remote.ip)) {
      ++snapshot.tcp_connections;
    }
  }
  return snapshot;
}

void record_socket_snapshot(const base::Result<SocketSnapshot>& outcome,
                            SocketSnapshotDiagnostics& diagnostics) {
  if (outcome.ok()) {
    diagnostics.pre_arm_tcp_connections = outcome->tcp_connections;
    diagnostics.pre_arm_udp_sockets = outcome->udp_sockets;
    // Clears the error of an earlier attempt, just as the failure branch clears earlier counts.
    diagnostics.socket_snapshot_error.reset();
    return;
  }
  diagnostics.pre_arm_tcp_connections.reset();
  diagnostics.pre_arm_udp_sockets.reset();
  diagnostics.socket_snapshot_error = outcome.error().message;
}

// The prefix tells a failed task from a failed table read, whose texts begin with "socket owner
// table".
base::Error socket_snapshot_task_failed(const base::Error& cause) {
  return base::Error{"socket snapshot task failed: " + cause.message};
}

}  // namespace quorvan::v1_client_service
