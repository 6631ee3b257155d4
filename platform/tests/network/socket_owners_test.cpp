#include "platform/network/socket_owners.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/little_endian.hpp"
#include "proc_socket_readings.hpp"
#include "testing/machine/temporary_directory.hpp"

namespace quorvan::platform {
namespace {

namespace fs = std::filesystem;

std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return base::load_le<std::uint32_t>(b.data() + at);
}

std::uint16_t port_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

struct Row {
  std::vector<std::uint8_t> remote;  // empty for UDP
  std::uint16_t local_port = 0;
  std::uint16_t remote_port = 0;
  std::uint32_t state = 0;
  std::uint32_t pid = 0;
};

// Reads a whole table through the interface and decodes its rows.
std::uint32_t read_rows(SocketOwnerTables& tables, bool tcp, std::uint32_t family,
                        std::vector<Row>& rows,
                        std::uint32_t tcp_class = kTcpTableOwnerPidConnections) {
  std::uint32_t needed = 0;
  std::vector<std::uint8_t> buffer(4);
  auto call = [&] {
    return tcp ? tables.get_extended_tcp_table(buffer, needed, family, tcp_class)
               : tables.get_extended_udp_table(buffer, needed, family, kUdpTableOwnerPid);
  };
  std::uint32_t code = call();
  if (code == kErrorInsufficientBuffer) {
    buffer.resize(needed + 4096);
    code = call();
  }
  if (code != 0) return code;
  bool v6 = family == kAfInet6;
  std::size_t size = tcp ? (v6 ? kTcp6RowSize : kTcp4RowSize) : (v6 ? kUdp6RowSize : kUdp4RowSize);
  EXPECT_EQ(needed, 4 + u32_at(buffer, 0) * size);
  for (std::uint32_t i = 0; i < u32_at(buffer, 0); ++i) {
    std::size_t at = 4 + i * size;
    Row row;
    if (tcp && !v6) {
      row = {{buffer.begin() + at + 12, buffer.begin() + at + 16},
             port_at(buffer, at + 8),
             port_at(buffer, at + 16),
             u32_at(buffer, at),
             u32_at(buffer, at + 20)};
    } else if (tcp) {
      row = {{buffer.begin() + at + 24, buffer.begin() + at + 40},
             port_at(buffer, at + 20),
             port_at(buffer, at + 44),
             u32_at(buffer, at + 48),
             u32_at(buffer, at + 52)};
    } else {
      row.local_port = port_at(buffer, at + (v6 ? 20 : 4));
      row.pid = u32_at(buffer, at + (v6 ? 24 : 8));
    }
    rows.push_back(row);
  }
  return 0;
}

// An address as the kernel prints it: each 32-bit word of the network-order bytes, read by host.
std::string proc_address(const std::vector<std::uint8_t>& bytes, std::uint16_t port) {
  std::string out;
  char word[16];
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data() + i, 4);
    std::snprintf(word, sizeof word, "%08X", value);
    out += word;
  }
  std::snprintf(word, sizeof word, ":%04X", port);
  return out + word;
}

std::string proc_line(int slot, const std::vector<std::uint8_t>& local, std::uint16_t lport,
                      const std::vector<std::uint8_t>& remote, std::uint16_t rport, int state,
                      std::uint64_t inode) {
  char st[8];
  std::snprintf(st, sizeof st, "%02X", state);
  return "   " + std::to_string(slot) + ": " + proc_address(local, lport) + " " +
         proc_address(remote, rport) + " " + st +
         " 00000000:00000000 00:00000000 00000000     0        0 " + std::to_string(inode) +
         " 1 0000000000000000 20 4 30 10 -1\n";
}

class FixtureRoot : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root_ / "net"); }

  void write(const std::string& name, const std::string& rows) {
    std::ofstream(root_ / "net" / name)
        << "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
           "timeout inode\n"
        << rows;
  }
  void own(int pid, int fd, std::uint64_t inode) {
    fs::create_directories(root_ / std::to_string(pid) / "fd");
    fs::create_symlink("socket:[" + std::to_string(inode) + "]",
                       root_ / std::to_string(pid) / "fd" / std::to_string(fd));
  }

  quorvan::testing::TemporaryDirectory dir_;
  fs::path root_ = dir_.path();
};

const std::vector<std::uint8_t> kLoop4 = {127, 0, 0, 1};
const std::vector<std::uint8_t> kAny4 = {0, 0, 0, 0};
const std::vector<std::uint8_t> kPublic4 = {8, 8, 4, 4};
const std::vector<std::uint8_t> kPublic6 = {0x20, 0x01, 0x48, 0x60, 0, 0, 0,    0,
                                            0,    0,    0,    0,    0, 0, 0x88, 0x88};
const std::vector<std::uint8_t> kAny6(16, 0);

TEST_F(FixtureRoot, RowsCarryStateAddressesPortsAndOwners) {
  write("tcp", proc_line(0, kLoop4, 8080, kAny4, 0, 0x0A, 101) +  // listening: left out
                   proc_line(1, kLoop4, 50000, kPublic4, 443, 0x01, 102) +
                   proc_line(2, kLoop4, 50001, kPublic4, 80, 0x02, 103) +
                   proc_line(3, kLoop4, 50002, kPublic4, 80, 0x06, 0) +    // time-wait, no owner
                   proc_line(4, kLoop4, 50003, kPublic4, 81, 0x08, 999));  // owner unknown
  write("tcp6", proc_line(0, kAny6, 40000, kPublic6, 443, 0x01, 201));
  write("udp", proc_line(0, kAny4, 5353, kAny4, 0, 0x07, 301));
  write("udp6", proc_line(0, kAny6, 5354, kAny6, 0, 0x07, 302));
  own(4242, 3, 102);
  own(4242, 4, 201);
  own(77, 9, 103);
  own(4300, 5, 103);  // shared: the lower process id owns it
  own(4242, 6, 302);
  own(12, 1, 301);
  fs::create_directories(root_ / "self-ish" / "fd");  // not a process folder

  auto tables = make_socket_owner_tables(root_);
  std::vector<Row> tcp4, tcp6, udp4, udp6;
  ASSERT_EQ(read_rows(*tables, true, kAfInet, tcp4), 0u);
  ASSERT_EQ(read_rows(*tables, true, kAfInet6, tcp6), 0u);
  ASSERT_EQ(read_rows(*tables, false, kAfInet, udp4), 0u);
  ASSERT_EQ(read_rows(*tables, false, kAfInet6, udp6), 0u);

  ASSERT_EQ(tcp4.size(), 4u);
  struct Expect {
    std::uint16_t local_port, remote_port;
    TcpState state;
    std::uint32_t pid;
  };
  const std::vector<Expect> expect = {{50000, 443, TcpState::established, 4242},
                                      {50001, 80, TcpState::syn_sent, 77},
                                      {50002, 80, TcpState::time_wait, 0},
                                      {50003, 81, TcpState::close_wait, 0}};
  for (std::size_t i = 0; i < expect.size(); ++i) {
    EXPECT_EQ(tcp4[i].remote, kPublic4) << i;
    EXPECT_EQ(tcp4[i].local_port, expect[i].local_port) << i;
    EXPECT_EQ(tcp4[i].remote_port, expect[i].remote_port) << i;
    EXPECT_EQ(tcp4[i].state, static_cast<std::uint32_t>(expect[i].state)) << i;
    EXPECT_EQ(tcp4[i].pid, expect[i].pid) << i;
  }
  ASSERT_EQ(tcp6.size(), 1u);
  EXPECT_EQ(tcp6[0].remote, kPublic6);
  EXPECT_EQ(tcp6[0].remote_port, 443);
  EXPECT_EQ(tcp6[0].state, static_cast<std::uint32_t>(TcpState::established));
  EXPECT_EQ(tcp6[0].pid, 4242u);
  ASSERT_EQ(udp4.size(), 1u);
  EXPECT_EQ(udp4[0].local_port, 5353);
  EXPECT_EQ(udp4[0].pid, 12u);
  ASSERT_EQ(udp6.size(), 1u);
  EXPECT_EQ(udp6[0].local_port, 5354);
  EXPECT_EQ(udp6[0].pid, 4242u);
}

// Two readings of a table that changed between them: a socket either lists is kept once, with
// the later reading's row; a time-wait row (no inode) of the earlier one is gone.
TEST(SocketReadings, ASocketOneReadingMissedIsKeptFromTheOther) {
  struct Reading {
    std::uint64_t inode;
    int state;
    bool operator==(const Reading&) const = default;
  };
  const std::vector<Reading> first = {{102, 2}, {104, 1}, {0, 6}};
  const std::vector<Reading> second = {{102, 1}, {103, 1}, {0, 6}};
  const std::vector<Reading> joined = join_socket_readings(first, second);
  const std::vector<Reading> expected = {{102, 1}, {103, 1}, {0, 6}, {104, 1}};
  EXPECT_EQ(joined, expected);
}

// One connection's owner: a likely process that holds it is the answer; without one, the lowest
// process id holding it on the whole machine; a connection not in the table, or with no owner,
// is owned by process 0.
TEST_F(FixtureRoot, OneConnectionsOwnerIsLookedForAmongTheLikelyFirst) {
  write("tcp", proc_line(0, kLoop4, 50000, kPublic4, 443, 0x01, 102) +
                   proc_line(1, kLoop4, 50001, kPublic4, 443, 0x01, 103) +
                   proc_line(2, kLoop4, 50002, kPublic4, 443, 0x06, 0));
  own(4300, 3, 102);
  own(77, 4, 102);  // shared with 4300
  own(4242, 5, 103);
  const std::array<std::uint8_t, 4> local{127, 0, 0, 1}, remote{8, 8, 4, 4};
  struct Case {
    std::uint16_t local_port;
    std::vector<std::uint32_t> likely;
    std::uint32_t owner;
  };
  const std::vector<Case> cases = {
      {50000, {}, 77},           {50000, {4300}, 4300}, {50000, {9, 77}, 77},
      {50001, {4300, 77}, 4242}, {50002, {4242}, 0},    {50009, {4242}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tcp4_connection_owner(local, c.local_port, remote, 443, c.likely, root_), c.owner)
        << c.local_port << " with " << c.likely.size() << " likely";
  }
  EXPECT_EQ(tcp4_connection_owner(local, 50000, remote, 444, {}, root_), 0u);
}

// A socket the kernel's walk listed twice (it can while the table changes) is one row; sockets
// without an inode (time-wait) are each their own.
TEST_F(FixtureRoot, ASocketListedTwiceIsOneRow) {
  write("tcp", proc_line(0, kLoop4, 50000, kPublic4, 443, 0x01, 102) +
                   proc_line(1, kLoop4, 50001, kPublic4, 443, 0x06, 0) +
                   proc_line(2, kLoop4, 50002, kPublic4, 443, 0x06, 0) +
                   proc_line(3, kLoop4, 50000, kPublic4, 443, 0x01, 102));
  own(4242, 3, 102);
  auto tables = make_socket_owner_tables(root_);
  std::vector<Row> tcp4;
  ASSERT_EQ(read_rows(*tables, true, kAfInet, tcp4), 0u);
  ASSERT_EQ(tcp4.size(), 3u);
  EXPECT_EQ(tcp4[0].local_port, 50000);
  EXPECT_EQ(tcp4[0].pid, 4242u);
  EXPECT_EQ(tcp4[1].local_port, 50001);
  EXPECT_EQ(tcp4[2].local_port, 50002);
}

TEST_F(FixtureRoot, TheListenerTableHoldsTheListeningSocketsAlone) {
  write("tcp", proc_line(0, kLoop4, 8080, kAny4, 0, 0x0A, 101) +
                   proc_line(1, kLoop4, 50000, kLoop4, 8080, 0x01, 102) +
                   proc_line(2, kAny4, 9090, kAny4, 0, 0x0A, 103));
  write("tcp6", proc_line(0, kAny6, 7070, kAny6, 0, 0x0A, 201));
  own(4242, 3, 101);
  own(77, 4, 102);
  own(4300, 5, 201);
  auto tables = make_socket_owner_tables(root_);
  std::vector<Row> tcp4, tcp6;
  ASSERT_EQ(read_rows(*tables, true, kAfInet, tcp4, kTcpTableOwnerPidListener), 0u);
  ASSERT_EQ(read_rows(*tables, true, kAfInet6, tcp6, kTcpTableOwnerPidListener), 0u);
  ASSERT_EQ(tcp4.size(), 2u);
  EXPECT_EQ(tcp4[0].local_port, 8080);
  EXPECT_EQ(tcp4[0].state, static_cast<std::uint32_t>(TcpState::listen));
  EXPECT_EQ(tcp4[0].pid, 4242u);
  EXPECT_EQ(tcp4[1].local_port, 9090);
  EXPECT_EQ(tcp4[1].pid, 0u);  // no live owner
  ASSERT_EQ(tcp6.size(), 1u);
  EXPECT_EQ(tcp6[0].local_port, 7070);
  EXPECT_EQ(tcp6[0].pid, 4300u);
}

TEST_F(FixtureRoot, ErrorsAndSizes) {
  write("tcp", proc_line(0, kLoop4, 1, kPublic4, 443, 0x01, 5) +
                   proc_line(1, kLoop4, 2, kPublic4, 443, 0x01, 6));
  write("udp", "   0: 0100007F:zz 00000000:0000 07 broken\n");
  auto tables = make_socket_owner_tables(root_);
  std::vector<std::uint8_t> buffer(4 + 2 * kTcp4RowSize - 1);
  std::uint32_t needed = 0;
  EXPECT_EQ(tables->get_extended_tcp_table(buffer, needed, kAfInet, kTcpTableOwnerPidConnections),
            kErrorInsufficientBuffer);
  EXPECT_EQ(needed, 4 + 2 * kTcp4RowSize);
  buffer.resize(needed);
  EXPECT_EQ(tables->get_extended_tcp_table(buffer, needed, kAfInet, kTcpTableOwnerPidConnections),
            0u);
  EXPECT_EQ(tables->get_extended_tcp_table(buffer, needed, kAfInet, 5), kErrorInvalidParameter);
  EXPECT_EQ(tables->get_extended_udp_table(buffer, needed, 99, kUdpTableOwnerPid),
            kErrorInvalidParameter);
  EXPECT_EQ(tables->get_extended_udp_table(buffer, needed, kAfInet, kUdpTableOwnerPid),
            kErrorInvalidData);
  // A family without its file has no sockets.
  EXPECT_EQ(tables->get_extended_udp_table(buffer, needed, kAfInet6, kUdpTableOwnerPid), 0u);
  EXPECT_EQ(needed, 4u);
  EXPECT_EQ(u32_at(buffer, 0), 0u);
}

// A table that grew between the call that told its size and the call with that size is still
// handed out as it was told: a busy machine's table moves by more than a caller's margin while
// it is built, and the caller's few retries would all fall short.
TEST_F(FixtureRoot, TheToldSizeHoldsForTheNextCall) {
  std::string rows;
  for (int i = 0; i < 3; ++i) rows += proc_line(i, kLoop4, 100 + i, kPublic4, 443, 0x01, 10 + i);
  write("tcp", rows);
  own(7, 3, 10);
  auto tables = make_socket_owner_tables(root_);
  std::vector<std::uint8_t> buffer(4);
  std::uint32_t needed = 0;
  ASSERT_EQ(tables->get_extended_tcp_table(buffer, needed, kAfInet, kTcpTableOwnerPidConnections),
            kErrorInsufficientBuffer);
  ASSERT_EQ(needed, 4 + 3 * kTcp4RowSize);
  for (int i = 3; i < 50; ++i) rows += proc_line(i, kLoop4, 100 + i, kPublic4, 443, 0x01, 10 + i);
  write("tcp", rows);
  buffer.assign(needed, 0);
  ASSERT_EQ(tables->get_extended_tcp_table(buffer, needed, kAfInet, kTcpTableOwnerPidConnections),
            0u);
  EXPECT_EQ(u32_at(buffer, 0), 3u);
  EXPECT_EQ(needed, 4 + 3 * kTcp4RowSize);
  // Only the next call: after it the table is read anew.
  EXPECT_EQ(tables->get_extended_tcp_table(buffer, needed, kAfInet, kTcpTableOwnerPidConnections),
            kErrorInsufficientBuffer);
  EXPECT_EQ(needed, 4 + 50 * kTcp4RowSize);
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

std::uint16_t local_port(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

TEST(SystemSocketOwnerTables, SeesThisProcessesLoopbackSockets) {
  Fd listener{socket(AF_INET, SOCK_STREAM, 0)};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener.fd, 1), 0);
  address.sin_port = htons(local_port(listener.fd));
  Fd client{socket(AF_INET, SOCK_STREAM, 0)};
  ASSERT_EQ(connect(client.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  Fd accepted{accept(listener.fd, nullptr, nullptr)};
  ASSERT_GE(accepted.fd, 0);
  Fd udp{socket(AF_INET, SOCK_DGRAM, 0)};
  sockaddr_in udp_address{};
  udp_address.sin_family = AF_INET;
  udp_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(udp.fd, reinterpret_cast<sockaddr*>(&udp_address), sizeof udp_address), 0);

  auto tables = make_socket_owner_tables();
  std::vector<Row> tcp4, udp4;
  ASSERT_EQ(read_rows(*tables, true, kAfInet, tcp4), 0u);
  ASSERT_EQ(read_rows(*tables, false, kAfInet, udp4), 0u);
  const auto pid = static_cast<std::uint32_t>(getpid());
  std::vector<Row> mine;
  for (const Row& row : tcp4) {
    if (row.pid == pid) mine.push_back(row);
  }
  // The two ends of the connection; the listener is not a connection.
  ASSERT_EQ(mine.size(), 2u);
  const std::uint16_t server = local_port(listener.fd);
  const std::uint16_t client_port = local_port(client.fd);
  for (const Row& row : mine) {
    EXPECT_EQ(row.remote, kLoop4);
    EXPECT_EQ(row.state, static_cast<std::uint32_t>(TcpState::established));
    EXPECT_TRUE((row.local_port == client_port && row.remote_port == server) ||
                (row.local_port == server && row.remote_port == client_port));
  }
  std::size_t mine_udp = 0;
  for (const Row& row : udp4) {
    if (row.pid == pid) {
      ++mine_udp;
      EXPECT_EQ(row.local_port, local_port(udp.fd));
    }
  }
  EXPECT_EQ(mine_udp, 1u);
}

// One live connection's owner, each end of it, asked of the kernel for that socket alone; a
// connection that does not exist has no owner, even where a listener holds its local port (the
// kernel's own look-up would hand that one back).
TEST(SystemSocketOwnerTables, OneLiveConnectionsOwnerIsItsProcess) {
  Fd listener{socket(AF_INET, SOCK_STREAM, 0)};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener.fd, 1), 0);
  const std::uint16_t server = local_port(listener.fd);
  address.sin_port = htons(server);
  Fd client{socket(AF_INET, SOCK_STREAM, 0)};
  ASSERT_EQ(connect(client.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  Fd accepted{accept(listener.fd, nullptr, nullptr)};
  ASSERT_GE(accepted.fd, 0);
  const std::uint16_t client_port = local_port(client.fd);
  const std::array<std::uint8_t, 4> loop{127, 0, 0, 1};
  const auto pid = static_cast<std::uint32_t>(getpid());
  struct Case {
    std::uint16_t local_port, remote_port;
    std::uint32_t owner;
  };
  const std::vector<Case> cases = {{client_port, server, pid},
                                   {server, client_port, pid},
                                   {server, static_cast<std::uint16_t>(client_port + 1), 0},
                                   {client_port, static_cast<std::uint16_t>(server + 1), 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(tcp4_connection_owner(loop, c.local_port, loop, c.remote_port, {}), c.owner)
        << c.local_port << " to " << c.remote_port;
    EXPECT_EQ(tcp4_connection_owner(loop, c.local_port, loop, c.remote_port, std::vector{pid}),
              c.owner)
        << c.local_port << " to " << c.remote_port << " among the likely";
  }
}

}  // namespace
}  // namespace quorvan::platform
