#include "platform/network/socket_owners.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_set>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "base/little_endian.hpp"
#include "proc_socket_readings.hpp"

namespace quorvan::platform {

namespace {

namespace fs = std::filesystem;

struct ProcSocket {
  std::array<std::uint8_t, 16> local{};  // the first 4 bytes for IPv4
  std::uint16_t local_port = 0;
  std::array<std::uint8_t, 16> remote{};
  std::uint16_t remote_port = 0;
  std::uint32_t state = 0;  // TcpState; unused for UDP
  std::uint64_t inode = 0;
};

// Either the rows of one /proc/net file or the error code that reading it gives.
struct ProcTable {
  std::vector<ProcSocket> rows;
  std::uint32_t error = 0;
};

std::optional<std::uint64_t> parse_hex(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// "0100007F:1F90": the address words are printed as the host reads the network-order bytes, so
// copying each parsed word back into memory restores the address bytes.
bool parse_endpoint(std::string_view text, bool v6, std::array<std::uint8_t, 16>& address,
                    std::uint16_t& port) {
  std::size_t colon = text.find(':');
  std::size_t words = v6 ? 4 : 1;
  if (colon != words * 8 || text.size() != colon + 5) return false;
  for (std::size_t i = 0; i < words; ++i) {
    auto word = parse_hex(text.substr(i * 8, 8));
    if (!word) return false;
    auto value = static_cast<std::uint32_t>(*word);
    std::memcpy(address.data() + i * 4, &value, 4);
  }
  auto parsed_port = parse_hex(text.substr(colon + 1));
  if (!parsed_port) return false;
  port = static_cast<std::uint16_t>(*parsed_port);
  return true;
}

std::uint32_t table_state(std::uint64_t linux_state) {
  switch (linux_state) {
    case 1:
      return static_cast<std::uint32_t>(TcpState::established);
    case 2:
      return static_cast<std::uint32_t>(TcpState::syn_sent);
    case 3:
      return static_cast<std::uint32_t>(TcpState::syn_received);
    case 4:
      return static_cast<std::uint32_t>(TcpState::fin_wait1);
    case 5:
      return static_cast<std::uint32_t>(TcpState::fin_wait2);
    case 6:
      return static_cast<std::uint32_t>(TcpState::time_wait);
    case 7:
      return static_cast<std::uint32_t>(TcpState::closed);
    case 8:
      return static_cast<std::uint32_t>(TcpState::close_wait);
    case 9:
      return static_cast<std::uint32_t>(TcpState::last_ack);
    case 10:
      return static_cast<std::uint32_t>(TcpState::listen);
    case 11:
      return static_cast<std::uint32_t>(TcpState::closing);
    case 12:
      return static_cast<std::uint32_t>(TcpState::syn_received);
    default:
      return static_cast<std::uint32_t>(TcpState::closed);
  }
}

ProcTable read_proc_table_once(const fs::path& file, bool v6) {
  ProcTable table;
  std::error_code ec;
  if (!fs::exists(file, ec)) return table;  // the family is not configured: no sockets
  std::ifstream in(file);
  if (!in) {
    table.error = kErrorAccessDenied;
    return table;
  }
  std::string line;
  std::getline(in, line);  // column titles
  // The kernel walks its socket hash across reads, so a busy table can list one socket twice;
  // a socket is one row, whatever the walk gave.
  std::unordered_set<std::uint64_t> seen;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string field; fields >> field;) f.push_back(field);
    if (f.empty()) continue;
    // sl local remote st tx:rx tr:when retrnsmt uid timeout inode ...
    ProcSocket row;
    std::optional<std::uint64_t> state, inode;
    if (f.size() < 10 || !parse_endpoint(f[1], v6, row.local, row.local_port) ||
        !parse_endpoint(f[2], v6, row.remote, row.remote_port) || !(state = parse_hex(f[3])) ||
        !(inode = parse_decimal(f[9]))) {
      table.rows.clear();
      table.error = kErrorInvalidData;
      return table;
    }
    row.state = table_state(*state);
    row.inode = *inode;
    if (row.inode != 0 && !seen.insert(row.inode).second) continue;
    table.rows.push_back(row);
  }
  if (in.bad()) {
    table.rows.clear();
    table.error = kErrorGenFailure;
  }
  return table;
}

// One reading can miss a lasting socket; see join_socket_readings.
ProcTable read_proc_table(const fs::path& file, bool v6) {
  ProcTable first = read_proc_table_once(file, v6);
  if (first.error != 0) return first;
  ProcTable table = read_proc_table_once(file, v6);
  if (table.error != 0) return table;
  table.rows = join_socket_readings(first.rows, std::move(table.rows));
  return table;
}

// The socket inode a "socket:[N]" descriptor link names, if it names one.
std::optional<std::uint64_t> socket_link_inode(const fs::path& link) {
  std::error_code ec;
  const std::string target = fs::read_symlink(link, ec).string();
  constexpr std::string_view kPrefix = "socket:[";
  if (ec || !target.starts_with(kPrefix) || !target.ends_with("]")) return std::nullopt;
  return parse_decimal(
      std::string_view(target).substr(kPrefix.size(), target.size() - kPrefix.size() - 1));
}

// Whether process folder `process` holds a descriptor of socket `inode`.
bool holds_socket(const fs::path& process, std::uint64_t inode) {
  std::error_code ec;
  for (fs::directory_iterator fd(process / "fd", ec), end; !ec && fd != end; fd.increment(ec)) {
    if (socket_link_inode(fd->path()) == inode) return true;
  }
  return false;
}

// Socket inode to owning process, from the "socket:[N]" links under each process's fd folder.
// A socket shared by several processes is owned by the one with the lowest id, as the tables
// name one owner per socket. Processes that vanish or deny access while walking are skipped.
std::unordered_map<std::uint64_t, std::uint32_t> socket_owners(const fs::path& proc_root) {
  std::unordered_map<std::uint64_t, std::uint32_t> owners;
  std::error_code ec;
  for (fs::directory_iterator it(proc_root, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    auto pid = parse_decimal(name);
    if (!pid || *pid > UINT32_MAX) continue;
    std::error_code fd_ec;
    for (fs::directory_iterator fd(it->path() / "fd", fd_ec), fd_end; !fd_ec && fd != fd_end;
         fd.increment(fd_ec)) {
      auto inode = socket_link_inode(fd->path());
      if (!inode) continue;
      auto [slot, inserted] = owners.emplace(*inode, static_cast<std::uint32_t>(*pid));
      if (!inserted) slot->second = std::min(slot->second, static_cast<std::uint32_t>(*pid));
    }
  }
  return owners;
}

// A port field: the port in network byte order in the low 16 bits of a little-endian word.
void put_port(std::vector<std::uint8_t>& out, std::uint16_t port) {
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port & 0xff));
  out.push_back(0);
  out.push_back(0);
}

void put_address(std::vector<std::uint8_t>& out, const std::array<std::uint8_t, 16>& address,
                 bool v6) {
  out.insert(out.end(), address.begin(), address.begin() + (v6 ? 16 : 4));
}

class ProcSocketOwnerTables final : public SocketOwnerTables {
 public:
  explicit ProcSocketOwnerTables(fs::path proc_root) : root_(std::move(proc_root)) {}

  std::uint32_t get_extended_tcp_table(std::span<std::uint8_t> table, std::uint32_t& needed,
                                       std::uint32_t family, std::uint32_t table_class) override {
    if ((family != kAfInet && family != kAfInet6) ||
        (table_class != kTcpTableOwnerPidConnections && table_class != kTcpTableOwnerPidListener)) {
      return kErrorInvalidParameter;
    }
    if (auto kept = take_reported(family, table_class, true, table, needed)) return *kept;
    const bool listeners = table_class == kTcpTableOwnerPidListener;
    bool v6 = family == kAfInet6;
    ProcTable rows = read_proc_table(root_ / "net" / (v6 ? "tcp6" : "tcp"), v6);
    if (rows.error != 0) return rows.error;
    auto owners = socket_owners(root_);
    std::vector<std::uint8_t> out(4, 0);
    std::uint32_t count = 0;
    for (const ProcSocket& row : rows.rows) {
      if ((row.state == static_cast<std::uint32_t>(TcpState::listen)) != listeners) continue;
      std::uint32_t pid = owner_of(owners, row.inode);
      if (v6) {
        put_address(out, row.local, true);
        base::append_le<std::uint32_t>(out, 0);
        put_port(out, row.local_port);
        put_address(out, row.remote, true);
        base::append_le<std::uint32_t>(out, 0);
        put_port(out, row.remote_port);
        base::append_le<std::uint32_t>(out, row.state);
        base::append_le<std::uint32_t>(out, pid);
      } else {
        base::append_le<std::uint32_t>(out, row.state);
        put_address(out, row.local, false);
        put_port(out, row.local_port);
        put_address(out, row.remote, false);
        put_port(out, row.remote_port);
        base::append_le<std::uint32_t>(out, pid);
      }
      ++count;
    }
    return deliver(std::move(out), count, {family, table_class, true}, table, needed);
  }

  std::uint32_t get_extended_udp_table(std::span<std::uint8_t> table, std::uint32_t& needed,
                                       std::uint32_t family, std::uint32_t table_class) override {
    if ((family != kAfInet && family != kAfInet6) || table_class != kUdpTableOwnerPid) {
      return kErrorInvalidParameter;
    }
    if (auto kept = take_reported(family, table_class, false, table, needed)) return *kept;
    bool v6 = family == kAfInet6;
    ProcTable rows = read_proc_table(root_ / "net" / (v6 ? "udp6" : "udp"), v6);
    if (rows.error != 0) return rows.error;
    auto owners = socket_owners(root_);
    std::vector<std::uint8_t> out(4, 0);
    std::uint32_t count = 0;
    for (const ProcSocket& row : rows.rows) {
      put_address(out, row.local, v6);
      if (v6) base::append_le<std::uint32_t>(out, 0);
      put_port(out, row.local_port);
      base::append_le<std::uint32_t>(out, owner_of(owners, row.inode));
      ++count;
    }
    return deliver(std::move(out), count, {family, table_class, false}, table, needed);
  }

 private:
  // Sockets without a live owner (inode 0 in time-wait, or an owner gone meanwhile) belong to
  // process 0, as the tables report them.
  static std::uint32_t owner_of(const std::unordered_map<std::uint64_t, std::uint32_t>& owners,
                                std::uint64_t inode) {
    if (inode == 0) return 0;
    auto it = owners.find(inode);
    return it == owners.end() ? 0 : it->second;
  }

  struct TableKind {
    std::uint32_t family = 0;
    std::uint32_t table_class = 0;
    bool tcp = false;
    bool operator==(const TableKind&) const = default;
  };
  // A table too big for the caller's buffer, kept for the caller's next call with the size it
  // was told. Building a table here takes two readings of a /proc file and a walk of every
  // process's descriptors, so on a machine with many short connections the table's size moves
  // by more than a caller's margin between the two calls, and a caller that retries a few times
  // (as callers of the system's call do) would be refused every time.
  struct Reported {
    TableKind kind;
    std::vector<std::uint8_t> bytes;
    std::chrono::steady_clock::time_point at;
  };
  static constexpr auto kReportedKept = std::chrono::seconds(1);

  std::optional<std::uint32_t> take_reported(std::uint32_t family, std::uint32_t table_class,
                                             bool tcp, std::span<std::uint8_t> table,
                                             std::uint32_t& needed) {
    if (!reported_ || !(reported_->kind == TableKind{family, table_class, tcp})) return std::nullopt;
    Reported kept = std::move(*reported_);
    reported_.reset();
    if (std::chrono::steady_clock::now() - kept.at > kReportedKept ||
        table.size() < kept.bytes.size()) {
      return std::nullopt;
    }
    needed = static_cast<std::uint32_t>(kept.bytes.size());
    std::copy(kept.bytes.begin(), kept.bytes.end(), table.begin());
    return 0;
  }

  std::uint32_t deliver(std::vector<std::uint8_t> out, std::uint32_t count, TableKind kind,
                        std::span<std::uint8_t> table, std::uint32_t& needed) {
    base::store_le<std::uint32_t>(out.data(), count);
    if (out.size() > UINT32_MAX) return kErrorGenFailure;
    needed = static_cast<std::uint32_t>(out.size());
    if (table.size() < out.size()) {
      reported_ = Reported{kind, std::move(out), std::chrono::steady_clock::now()};
      return kErrorInsufficientBuffer;
    }
    std::copy(out.begin(), out.end(), table.begin());
    return 0;
  }

  fs::path root_;
  std::optional<Reported> reported_;
};

// The inode of this network's IPv4 TCP socket bound at `local` and connected to `remote`, asked
// of the kernel for that one socket: reading the whole table costs a walk of every socket, time-
// wait ones included, which with thousands of connections in a row takes milliseconds each.
// Zero when there is no such socket (or it is in time-wait); none when the kernel would not say.
std::optional<std::uint64_t> kernel_tcp4_inode(const std::array<std::uint8_t, 4>& local,
                                               std::uint16_t local_port,
                                               const std::array<std::uint8_t, 4>& remote,
                                               std::uint16_t remote_port) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  struct Request {
    nlmsghdr header;
    inet_diag_req_v2 diag;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.diag.sdiag_family = AF_INET;
  request.diag.sdiag_protocol = IPPROTO_TCP;
  request.diag.idiag_states = ~0U;
  request.diag.id.idiag_sport = htons(local_port);
  request.diag.id.idiag_dport = htons(remote_port);
  std::memcpy(request.diag.id.idiag_src, local.data(), 4);
  std::memcpy(request.diag.id.idiag_dst, remote.data(), 4);
  request.diag.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.diag.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<std::uint64_t> inode;
  alignas(nlmsghdr) std::uint8_t reply[1024];
  if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) == static_cast<ssize_t>(sizeof request)) {
    const ssize_t got = ::recv(fd, reply, sizeof reply, 0);
    nlmsghdr answer{};
    if (got >= static_cast<ssize_t>(sizeof answer)) std::memcpy(&answer, reply, sizeof answer);
    const std::uint8_t* body = reply + NLMSG_HDRLEN;
    if (got < static_cast<ssize_t>(sizeof answer) || answer.nlmsg_len > got) {
      // no whole answer: the table is read instead
    } else if (answer.nlmsg_type == SOCK_DIAG_BY_FAMILY &&
               answer.nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      inet_diag_msg found{};
      std::memcpy(&found, body, sizeof found);
      // The kernel's look-up falls back on a listener of the local port: only the connection
      // itself counts.
      const bool same = found.id.idiag_dport == htons(remote_port) &&
                        std::memcmp(found.id.idiag_dst, remote.data(), 4) == 0;
      inode = same ? found.idiag_inode : 0;
    } else if (answer.nlmsg_type == NLMSG_ERROR &&
               answer.nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
      nlmsgerr error{};
      std::memcpy(&error, body, sizeof error);
      if (error.error == -ENOENT) inode = 0;
    }
  }
  ::close(fd);
  return inode;
}

}  // namespace

std::uint32_t tcp4_connection_owner(const std::array<std::uint8_t, 4>& local,
                                    std::uint16_t local_port,
                                    const std::array<std::uint8_t, 4>& remote,
                                    std::uint16_t remote_port,
                                    std::span<const std::uint32_t> likely,
                                    const fs::path& proc_root) {
  std::uint64_t inode = 0;
  // This machine's own sockets are asked of the kernel one by one; another root's (a test's) and
  // a kernel that will not answer are read from the table.
  std::optional<std::uint64_t> asked;
  if (proc_root == "/proc") asked = kernel_tcp4_inode(local, local_port, remote, remote_port);
  const ProcTable rows =
      asked ? ProcTable{} : read_proc_table(proc_root / "net" / "tcp", false);
  if (asked) inode = *asked;
  for (const ProcSocket& row : rows.rows) {
    if (row.local_port == local_port && row.remote_port == remote_port &&
        std::equal(local.begin(), local.end(), row.local.begin()) &&
        std::equal(remote.begin(), remote.end(), row.remote.begin())) {
      inode = row.inode;
      break;
    }
  }
  if (inode == 0) return 0;
  for (const std::uint32_t pid : likely) {
    if (pid != 0 && holds_socket(proc_root / std::to_string(pid), inode)) return pid;
  }
  const auto owners = socket_owners(proc_root);
  const auto it = owners.find(inode);
  return it == owners.end() ? 0 : it->second;
}

std::unique_ptr<SocketOwnerTables> make_socket_owner_tables(fs::path proc_root) {
  return std::make_unique<ProcSocketOwnerTables>(std::move(proc_root));
}

}  // namespace quorvan::platform
