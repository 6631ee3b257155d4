#pragma once

// The system's TCP and UDP owner tables: every socket with the process that owns it, as the
// extended TCP and UDP table queries return them. A table is written into the caller's buffer as
// a 32-bit entry count followed by fixed-size rows, all numbers little-endian, addresses in
// network byte order and ports in the low 16 bits of their field in network byte order.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

namespace quorvan::platform {

inline constexpr std::uint32_t kAfInet = 2;
inline constexpr std::uint32_t kAfInet6 = 23;

inline constexpr std::uint32_t kTcpTableOwnerPidListener = 3;
inline constexpr std::uint32_t kTcpTableOwnerPidConnections = 4;
inline constexpr std::uint32_t kUdpTableOwnerPid = 1;

inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidData = 13;
inline constexpr std::uint32_t kErrorGenFailure = 31;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorInsufficientBuffer = 122;

// TCP connection states as the tables number them.
enum class TcpState : std::uint32_t {
  closed = 1,
  listen = 2,
  syn_sent = 3,
  syn_received = 4,
  established = 5,
  fin_wait1 = 6,
  fin_wait2 = 7,
  close_wait = 8,
  closing = 9,
  last_ack = 10,
  time_wait = 11,
  delete_tcb = 12,
};

// Row layouts, in bytes:
//   TCP/IPv4 (24): state, local address, local port, remote address, remote port, owning pid.
//   TCP/IPv6 (56): local address[16], local scope, local port, remote address[16], remote scope,
//                  remote port, state, owning pid.
//   UDP/IPv4 (12): local address, local port, owning pid.
//   UDP/IPv6 (28): local address[16], local scope, local port, owning pid.
inline constexpr std::size_t kTcp4RowSize = 24;
inline constexpr std::size_t kTcp6RowSize = 56;
inline constexpr std::size_t kUdp4RowSize = 12;
inline constexpr std::size_t kUdp6RowSize = 28;

class SocketOwnerTables {
 public:
  virtual ~SocketOwnerTables() = default;

  // Writes the table (unsorted) into `table`. Returns 0 on success, kErrorInsufficientBuffer
  // with `needed` set to the size the table takes when it does not fit, or another error code.
  // After a shortage, the next call for the same table within a second with a buffer of at least
  // `needed` gets the table that was measured. One object serves one caller at a time.
  // For TCP, kTcpTableOwnerPidListener gives the listening sockets alone and
  // kTcpTableOwnerPidConnections every other one; no other class is served.
  virtual std::uint32_t get_extended_tcp_table(std::span<std::uint8_t> table, std::uint32_t& needed,
                                               std::uint32_t family, std::uint32_t table_class) = 0;
  virtual std::uint32_t get_extended_udp_table(std::span<std::uint8_t> table, std::uint32_t& needed,
                                               std::uint32_t family, std::uint32_t table_class) = 0;
};

// The tables of this machine, read from the process file system at `proc_root` (its net/tcp,
// net/tcp6, net/udp and net/udp6 files, and each process's fd links for socket ownership).
std::unique_ptr<SocketOwnerTables> make_socket_owner_tables(
    std::filesystem::path proc_root = "/proc");

// The process that owns the IPv4 TCP socket bound at `local` and connected to `remote`, or 0
// when none is found. The processes in `likely` are looked at first, each alone, so that a
// caller that meets the same few owners again and again reads only their descriptors, not the
// whole machine's; when one of them holds the socket it is the answer, else the lowest process
// id that holds it, as in the tables.
std::uint32_t tcp4_connection_owner(const std::array<std::uint8_t, 4>& local,
                                    std::uint16_t local_port,
                                    const std::array<std::uint8_t, 4>& remote,
                                    std::uint16_t remote_port,
                                    std::span<const std::uint32_t> likely,
                                    const std::filesystem::path& proc_root = "/proc");

}  // namespace quorvan::platform
