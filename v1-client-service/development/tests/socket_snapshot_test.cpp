#include "socket_snapshot.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

#include "base/little_endian.hpp"
#include "testing/machine/temporary_directory.hpp"

namespace quorvan::v1_client_service {
namespace {

namespace fs = std::filesystem;
using platform::TcpState;

constexpr std::uint32_t kPid = 4242;

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  base::append_le<std::uint32_t>(out, v);
}
void put_port(std::vector<std::uint8_t>& out, std::uint16_t port) {
  put_u32(out, static_cast<std::uint32_t>(port >> 8 | (port & 0xff) << 8));
}
void put_bytes(std::vector<std::uint8_t>& out, std::vector<std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

std::vector<std::uint8_t> tcp4_row(std::vector<std::uint8_t> remote, std::uint16_t port,
                                   TcpState state, std::uint32_t pid) {
  std::vector<std::uint8_t> row;
  put_u32(row, static_cast<std::uint32_t>(state));
  put_bytes(row, {192, 168, 1, 2});
  put_port(row, 50000);
  put_bytes(row, std::move(remote));
  put_port(row, port);
  put_u32(row, pid);
  return row;
}

std::vector<std::uint8_t> tcp6_row(std::vector<std::uint8_t> remote, std::uint16_t port,
                                   TcpState state, std::uint32_t pid) {
  std::vector<std::uint8_t> row;
  put_bytes(row, std::vector<std::uint8_t>(16, 0));
  put_u32(row, 0);
  put_port(row, 50000);
  put_bytes(row, std::move(remote));
  put_u32(row, 9);  // a remote scope id, never carried over
  put_port(row, port);
  put_u32(row, static_cast<std::uint32_t>(state));
  put_u32(row, pid);
  return row;
}

std::vector<std::uint8_t> udp_row(bool v6, std::uint32_t pid) {
  std::vector<std::uint8_t> row(v6 ? 24 : 8, 0);
  put_u32(row, pid);
  return row;
}

std::vector<std::uint8_t> table(std::uint32_t count, std::vector<std::vector<std::uint8_t>> rows) {
  std::vector<std::uint8_t> out;
  put_u32(out, count);
  for (auto& row : rows) put_bytes(out, row);
  return out;
}

// Answers each table call from a script; a table without a script answers an empty table.
class ScriptedTables final : public platform::SocketOwnerTables {
 public:
  struct Reply {
    std::uint32_t code = 0;
    std::uint32_t reported = 0;  // the size reported with kErrorInsufficientBuffer
    std::vector<std::uint8_t> table;
  };
  std::map<std::pair<bool, std::uint32_t>, std::deque<Reply>> script;
  std::vector<std::size_t> buffer_sizes;

  std::uint32_t get_extended_tcp_table(std::span<std::uint8_t> buffer, std::uint32_t& needed,
                                       std::uint32_t family, std::uint32_t table_class) override {
    EXPECT_EQ(table_class, platform::kTcpTableOwnerPidConnections);
    return answer(true, family, buffer, needed);
  }
  std::uint32_t get_extended_udp_table(std::span<std::uint8_t> buffer, std::uint32_t& needed,
                                       std::uint32_t family, std::uint32_t table_class) override {
    EXPECT_EQ(table_class, platform::kUdpTableOwnerPid);
    return answer(false, family, buffer, needed);
  }

 private:
  std::uint32_t answer(bool tcp, std::uint32_t family, std::span<std::uint8_t> buffer,
                       std::uint32_t& needed) {
    buffer_sizes.push_back(buffer.size());
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](auto b) { return b == 0; }));
    auto& queue = script[{tcp, family}];
    Reply reply = queue.empty() ? Reply{0, 0, table(0, {})} : queue.front();
    if (!queue.empty()) queue.pop_front();
    needed = reply.reported;
    if (reply.code == 0) {
      std::copy_n(reply.table.begin(), std::min(reply.table.size(), buffer.size()), buffer.begin());
    }
    return reply.code;
  }
};

std::string outcome(const base::Result<std::vector<OwnedSocket>>& result) {
  return result.ok() ? "ok " + std::to_string(result->size()) : result.error().message;
}

TEST(ReadSocketOwnerTable, KeepsTheProcessesRowsInTableOrder) {
  ScriptedTables tables;
  const std::vector<std::uint8_t> v6 = {0x20, 1, 0x48, 0x60, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  tables.script[{true, platform::kAfInet}] = {
      {0, 0,
       table(3, {tcp4_row({8, 8, 8, 8}, 443, TcpState::established, kPid),
                 tcp4_row({1, 1, 1, 1}, 53, TcpState::established, 7),
                 tcp4_row({10, 0, 0, 1}, 8443, TcpState::syn_sent, kPid)})}};
  tables.script[{true, platform::kAfInet6}] = {
      {0, 0, table(1, {tcp6_row(v6, 27015, TcpState::time_wait, kPid)})}};
  tables.script[{false, platform::kAfInet}] = {
      {0, 0, table(2, {udp_row(false, kPid), udp_row(false, 1)})}};
  tables.script[{false, platform::kAfInet6}] = {{0, 0, table(1, {udp_row(true, kPid)})}};

  auto sockets = read_socket_owner_table(tables, kPid);
  ASSERT_TRUE(sockets.ok()) << sockets.error().message;
  using api_types::SocketAddress;
  std::array<std::uint8_t, 16> v6_bytes{};
  std::copy(v6.begin(), v6.end(), v6_bytes.begin());
  const std::vector<OwnedSocket> expect = {
      OwnedTcpConnection{SocketAddress::ipv4({8, 8, 8, 8}, 443), 5},
      OwnedTcpConnection{SocketAddress::ipv4({10, 0, 0, 1}, 8443), 3},
      OwnedTcpConnection{SocketAddress::ipv6(v6_bytes, 27015), 11},
      OwnedUdpSocket{},
      OwnedUdpSocket{},
  };
  EXPECT_EQ(*sockets, expect);
  // Each table fits the first buffer: one call apiece.
  EXPECT_EQ(tables.buffer_sizes, (std::vector<std::size_t>(4, 1024)));
}

TEST(ReadSocketOwnerTable, BufferRetriesAndFailures) {
  using Reply = ScriptedTables::Reply;
  const std::uint32_t kInsufficient = platform::kErrorInsufficientBuffer;
  std::vector<std::vector<std::uint8_t>> many_rows(
      60, tcp4_row({8, 8, 8, 8}, 1, TcpState::established, kPid));
  struct Case {
    const char* what;
    std::pair<bool, std::uint32_t> table;
    std::deque<Reply> replies;
    std::string expect;
    std::vector<std::size_t> sizes;
  };
  const std::vector<Case> cases = {
      {"grows once",
       {true, platform::kAfInet},
       {{kInsufficient, 1031, {}},
        {0, 0, table(1, {tcp4_row({8, 8, 8, 8}, 1, TcpState::established, kPid)})}},
       "ok 1",
       {1024, 2052, 1024, 1024, 1024}},
      {"keeps growing",
       {true, platform::kAfInet},
       {{kInsufficient, 3000, {}},
        {kInsufficient, 5000, {}},
        {kInsufficient, 7001, {}},
        {kInsufficient, 9000, {}},
        {0, 0, table(0, {})}},
       "socket owner table changed size on every retry",
       {1024, 4024, 6024, 8024}},
      {"count beyond the buffer is cut",
       {true, platform::kAfInet},
       {{0, 0, table(1000, many_rows)}},
       "ok 42",
       std::vector<std::size_t>(4, 1024)},
      {"other error",
       {true, platform::kAfInet6},
       {{87, 0, {}}},
       "socket owner table read failed: Windows error 87",
       {1024, 1024}},
      {"last table fails after others were read",
       {false, platform::kAfInet6},
       {{kInsufficient, 2000, {}}, {31, 0, {}}},
       "socket owner table read failed: Windows error 31",
       {1024, 1024, 1024, 1024, 3024}},
  };
  for (const Case& c : cases) {
    ScriptedTables tables;
    tables.script[{true, platform::kAfInet}] = {
        {0, 0, table(1, {tcp4_row({8, 8, 8, 8}, 1, TcpState::established, kPid)})}};
    tables.script[c.table] = c.replies;
    EXPECT_EQ(outcome(read_socket_owner_table(tables, kPid)), c.expect) << c.what;
    EXPECT_EQ(tables.buffer_sizes, c.sizes) << c.what;
  }
}

TEST(SummarizeSocketSnapshot, CountsPublicLiveTcpAndEveryUdp) {
  using api_types::SocketAddress;
  const std::array<std::uint8_t, 16> mapped_private{0, 0, 0,    0,    0,  0, 0, 0,
                                                    0, 0, 0xff, 0xff, 10, 0, 0, 1};
  const std::array<std::uint8_t, 16> public6{0x20, 1, 0x48, 0x60, 0, 0, 0,    0,
                                             0,    0, 0,    0,    0, 0, 0x88, 0x88};
  struct Case {
    OwnedSocket socket;
    std::uint64_t tcp, udp;
  };
  const std::vector<Case> cases = {
      {OwnedTcpConnection{SocketAddress::ipv4({8, 8, 8, 8}, 443), 5}, 1, 0},
      {OwnedTcpConnection{SocketAddress::ipv4({8, 8, 8, 8}, 443), 3}, 1, 0},
      {OwnedTcpConnection{SocketAddress::ipv4({8, 8, 8, 8}, 443), 4}, 0, 0},
      {OwnedTcpConnection{SocketAddress::ipv4({8, 8, 8, 8}, 443), 11}, 0, 0},
      {OwnedTcpConnection{SocketAddress::ipv4({8, 8, 8, 8}, 443), 2}, 0, 0},
      {OwnedTcpConnection{SocketAddress::ipv4({10, 0, 0, 1}, 443), 5}, 0, 0},
      {OwnedTcpConnection{SocketAddress::ipv4({127, 0, 0, 1}, 443), 5}, 0, 0},
      {OwnedTcpConnection{SocketAddress::ipv6(public6, 443), 5}, 1, 0},
      {OwnedTcpConnection{SocketAddress::ipv6(mapped_private, 443), 5}, 0, 0},
      {OwnedUdpSocket{}, 0, 1},
  };
  std::vector<OwnedSocket> all;
  std::uint64_t tcp = 0, udp = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SocketSnapshot one = summarize_socket_snapshot({cases[i].socket});
    EXPECT_EQ(one.tcp_connections, cases[i].tcp) << "case " << i;
    EXPECT_EQ(one.udp_sockets, cases[i].udp) << "case " << i;
    all.push_back(cases[i].socket);
    tcp += cases[i].tcp;
    udp += cases[i].udp;
  }
  all.push_back(OwnedUdpSocket{});
  SocketSnapshot total = summarize_socket_snapshot(all);
  EXPECT_EQ(total.tcp_connections, tcp);
  EXPECT_EQ(total.udp_sockets, udp + 1);
}

TEST(RecordSocketSnapshot, SetsCountsOrError) {
  SocketSnapshotDiagnostics diagnostics;
  diagnostics.socket_snapshot_error = "earlier";
  record_socket_snapshot(SocketSnapshot{0, 0}, diagnostics);
  EXPECT_EQ(diagnostics.pre_arm_tcp_connections, 0u);
  EXPECT_EQ(diagnostics.pre_arm_udp_sockets, 0u);
  EXPECT_FALSE(diagnostics.socket_snapshot_error.has_value());

  record_socket_snapshot(base::Result<SocketSnapshot>(base::fail(socket_snapshot_task_failed(
                             base::Error{"socket owner table read failed: Windows error 87"}))),
                         diagnostics);
  EXPECT_FALSE(diagnostics.pre_arm_tcp_connections.has_value());
  EXPECT_FALSE(diagnostics.pre_arm_udp_sockets.has_value());
  EXPECT_EQ(diagnostics.socket_snapshot_error,
            "socket snapshot task failed: socket owner table read failed: Windows error 87");

  record_socket_snapshot(SocketSnapshot{3, 2}, diagnostics);
  EXPECT_EQ(diagnostics.pre_arm_tcp_connections, 3u);
  EXPECT_EQ(diagnostics.pre_arm_udp_sockets, 2u);
  EXPECT_FALSE(diagnostics.socket_snapshot_error.has_value());
}

// --- Through the machine's own tables -----------------------------------------------------------

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

std::uint16_t bound_port(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

TEST(SocketSnapshotOfThisProcess, LoopbackConnectionsAreListedButNotCounted) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Fd listener{socket(AF_INET, SOCK_STREAM, 0)};
  ASSERT_EQ(bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener.fd, 1), 0);
  address.sin_port = htons(bound_port(listener.fd));
  Fd client{socket(AF_INET, SOCK_STREAM, 0)};
  ASSERT_EQ(connect(client.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  Fd udp4{socket(AF_INET, SOCK_DGRAM, 0)};
  address.sin_port = 0;
  ASSERT_EQ(bind(udp4.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  Fd udp6{socket(AF_INET6, SOCK_DGRAM, 0)};
  std::uint64_t udp_expected = 1;
  if (udp6.fd >= 0) {
    sockaddr_in6 address6{};
    address6.sin6_family = AF_INET6;
    address6.sin6_addr = in6addr_loopback;
    if (bind(udp6.fd, reinterpret_cast<sockaddr*>(&address6), sizeof address6) == 0) {
      ++udp_expected;
    }
  }

  auto tables = platform::make_socket_owner_tables();
  auto sockets = read_socket_owner_table(*tables, static_cast<std::uint32_t>(getpid()));
  ASSERT_TRUE(sockets.ok()) << sockets.error().message;
  // The client end towards the listener is there with its port; the pending accepted end too.
  const OwnedSocket towards_listener = OwnedTcpConnection{
      api_types::SocketAddress::ipv4({127, 0, 0, 1}, bound_port(listener.fd)), 5};
  EXPECT_EQ(std::count(sockets->begin(), sockets->end(), towards_listener), 1);
  SocketSnapshot snapshot = summarize_socket_snapshot(std::move(*sockets));
  EXPECT_EQ(snapshot.tcp_connections, 0u);
  EXPECT_EQ(snapshot.udp_sockets, udp_expected);
}

// A process file system of our own, so a connection to a public peer can be shown truthfully.
TEST(SocketSnapshotOfFixtureProcess, PublicConnectionsAreCounted) {
  quorvan::testing::TemporaryDirectory temporary;
  const fs::path& root = temporary.path();
  fs::create_directories(root / "net");
  fs::create_directories(root / "4242" / "fd");
  auto line = [](const char* local, const char* remote, const char* state, int inode) {
    return std::string("   0: ") + local + " " + remote + " " + state +
           " 00000000:00000000 00:00000000 00000000     0        0 " + std::to_string(inode) +
           " 1 0000000000000000 20 4 30 10 -1\n";
  };
  const std::string header = "  sl  local_address rem_address   st ...\n";
  // 8.8.8.8 reads the same in either byte order; 0A000001 would be the host's own encoding.
  std::ofstream(root / "net" / "tcp") << header << line("0100007F:C350", "08080808:01BB", "01", 11)
                                      << line("0100007F:C351", "08080808:01BB", "06", 12)
                                      << line("0100007F:C352", "08080808:01BB", "0A", 13);
  std::ofstream(root / "net" / "udp") << header << line("00000000:14E9", "00000000:0000", "07", 21);
  for (int inode : {11, 12, 13, 21}) {
    fs::create_symlink("socket:[" + std::to_string(inode) + "]",
                       root / "4242" / "fd" / std::to_string(inode));
  }
  auto tables = platform::make_socket_owner_tables(root);
  auto sockets = read_socket_owner_table(*tables, kPid);
  ASSERT_TRUE(sockets.ok()) << sockets.error().message;
  EXPECT_EQ(sockets->size(), 3u);  // established, time-wait and the UDP socket; not the listener
  SocketSnapshot snapshot = summarize_socket_snapshot(std::move(*sockets));
  EXPECT_EQ(snapshot.tcp_connections, 1u);
  EXPECT_EQ(snapshot.udp_sockets, 1u);
}

}  // namespace
}  // namespace quorvan::v1_client_service
