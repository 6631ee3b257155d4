#include "platform/network/network_interfaces.hpp"

#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>

// The kernel's netlink walking macros are written with C casts.
#pragma GCC diagnostic ignored "-Wold-style-cast"

namespace quorvan::platform {

namespace {

// The identifier keeps the layout the product's adapter listing uses: the interface type in the
// top 16 bits and the index in the 24 above the reserved low 24.
std::uint64_t luid_of(std::uint32_t if_type, std::uint32_t index) {
  return (static_cast<std::uint64_t>(if_type & 0xFFFF) << 48) |
         (static_cast<std::uint64_t>(index & 0xFFFFFF) << 24);
}

class NetlinkSocket {
 public:
  NetlinkSocket() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {}
  ~NetlinkSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  NetlinkSocket(const NetlinkSocket&) = delete;
  NetlinkSocket& operator=(const NetlinkSocket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The failed call's error with its nearest Windows code, which the callers report.
IoError last_error() {
  return IoError::from_errno(errno);
}

// Sends one dump request and hands every answer message to `each` until the dump is done.
base::Result<void, IoError> dump(const NetlinkSocket& sock, std::uint16_t type, std::uint8_t family,
                                 std::uint32_t seq,
                                 const std::function<void(const nlmsghdr*)>& each) {
  struct {
    nlmsghdr header;
    rtgenmsg body;
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
  request.header.nlmsg_type = type;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = seq;
  request.body.rtgen_family = family;
  if (::send(sock.fd(), &request, request.header.nlmsg_len, 0) < 0) {
    return base::fail(last_error());
  }
  std::vector<char> buffer(65536);
  for (;;) {
    const ssize_t n = ::recv(sock.fd(), buffer.data(), buffer.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(last_error());
    }
    auto remaining = static_cast<int>(n);
    // The netlink macros compare the header's unsigned length with the signed count they take;
    // clang reports it where the macro is used.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
    for (auto* h = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(h, remaining);
         h = NLMSG_NEXT(h, remaining)) {
#pragma GCC diagnostic pop
      if (h->nlmsg_seq != seq) continue;
      if (h->nlmsg_type == NLMSG_DONE) return {};
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        return base::fail(IoError::from_errno(-err->error));
      }
      each(h);
    }
  }
}

AdapterIp ip_from(int family, const void* data) {
  AdapterIp ip;
  ip.v6 = family == AF_INET6;
  std::memcpy(ip.octets.data(), data, ip.v6 ? 16 : 4);
  return ip;
}

std::uint32_t if_type_of(const std::string& name, unsigned arp_type) {
  switch (arp_type) {
    case ARPHRD_ETHER: {
      struct stat st {};
      const std::string wireless = "/sys/class/net/" + name + "/wireless";
      return ::stat(wireless.c_str(), &st) == 0 ? kIfTypeWifi : kIfTypeEthernet;
    }
    case ARPHRD_PPP: return kIfTypePpp;
    case ARPHRD_LOOPBACK: return kIfTypeLoopback;
    default: return kIfTypeTunnel;
  }
}

}  // namespace

base::Result<std::vector<NetworkAdapter>, IoError> list_network_adapters() {
  NetlinkSocket sock;
  if (sock.fd() < 0) return base::fail(last_error());

  std::vector<NetworkAdapter> adapters;
  std::map<std::uint32_t, std::size_t> by_index;
  auto links = dump(sock, RTM_GETLINK, AF_UNSPEC, 1, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWLINK) return;
    const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
    int len = static_cast<int>(IFLA_PAYLOAD(h));
    std::string name;
    std::uint8_t operstate = IF_OPER_UNKNOWN;
    for (auto* a = IFLA_RTA(info); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      if (a->rta_type == IFLA_IFNAME) name = static_cast<const char*>(RTA_DATA(a));
      if (a->rta_type == IFLA_OPERSTATE) operstate = *static_cast<const std::uint8_t*>(RTA_DATA(a));
    }
    NetworkAdapter adapter;
    const auto index = static_cast<std::uint32_t>(info->ifi_index);
    adapter.if_type = if_type_of(name, info->ifi_type);
    adapter.luid = luid_of(adapter.if_type, index);
    adapter.friendly_name = name;
    // Point-to-point links often report no carrier state; running is as up as they get.
    const bool running = (info->ifi_flags & IFF_UP) && (info->ifi_flags & IFF_RUNNING);
    adapter.operational_up =
        operstate == IF_OPER_UP || (operstate == IF_OPER_UNKNOWN && running);
    adapter.ipv4_index = index;
    adapter.ipv6_index = index;
    by_index[index] = adapters.size();
    adapters.push_back(std::move(adapter));
  });
  if (!links) return base::fail(links.error());

  auto addresses = dump(sock, RTM_GETADDR, AF_UNSPEC, 2, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWADDR) return;
    const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
    auto found = by_index.find(info->ifa_index);
    if (found == by_index.end()) return;
    if (info->ifa_family != AF_INET && info->ifa_family != AF_INET6) return;
    int len = static_cast<int>(IFA_PAYLOAD(h));
    const void* local = nullptr;
    const void* address = nullptr;
    for (auto* a = IFA_RTA(info); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      if (a->rta_type == IFA_LOCAL) local = RTA_DATA(a);
      if (a->rta_type == IFA_ADDRESS) address = RTA_DATA(a);
    }
    // On point-to-point links IFA_ADDRESS is the peer; the own address is IFA_LOCAL.
    const void* own = local != nullptr ? local : address;
    if (own != nullptr) adapters[found->second].unicast.push_back(ip_from(info->ifa_family, own));
  });
  if (!addresses) return base::fail(addresses.error());

  std::map<std::uint32_t, std::uint32_t> best_metric;
  for (std::uint8_t family : {std::uint8_t{AF_INET}, std::uint8_t{AF_INET6}}) {
    auto routes = dump(sock, RTM_GETROUTE, family, 3u + family, [&](const nlmsghdr* h) {
      if (h->nlmsg_type != RTM_NEWROUTE) return;
      const auto* info = static_cast<const rtmsg*>(NLMSG_DATA(h));
      if (info->rtm_table != RT_TABLE_MAIN) return;
      int len = static_cast<int>(RTM_PAYLOAD(h));
      const void* gateway = nullptr;
      std::uint32_t oif = 0;
      std::uint32_t priority = 0;
      for (auto* a = RTM_RTA(info); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        if (a->rta_type == RTA_GATEWAY) gateway = RTA_DATA(a);
        if (a->rta_type == RTA_OIF) oif = *static_cast<const std::uint32_t*>(RTA_DATA(a));
        if (a->rta_type == RTA_PRIORITY) priority = *static_cast<const std::uint32_t*>(RTA_DATA(a));
      }
      auto found = by_index.find(oif);
      if (gateway == nullptr || found == by_index.end()) return;
      auto& adapter = adapters[found->second];
      const AdapterIp ip = ip_from(info->rtm_family, gateway);
      if (std::find(adapter.gateways.begin(), adapter.gateways.end(), ip) == adapter.gateways.end()) {
        adapter.gateways.push_back(ip);
      }
      if (info->rtm_family == AF_INET) {
        auto [it, fresh] = best_metric.emplace(oif, priority);
        if (!fresh) it->second = std::min(it->second, priority);
      }
    });
    if (!routes) return base::fail(routes.error());
  }
  for (const auto& [index, metric] : best_metric) adapters[by_index[index]].ipv4_metric = metric;
  return adapters;
}

std::optional<std::array<std::uint8_t, 16>> route_source_address(
    std::uint32_t family, const std::array<std::uint8_t, 16>& remote) {
  // Connecting a datagram socket sends nothing: it only has the routing choose the source.
  sockaddr_storage peer{};
  socklen_t length = 0;
  if (family == 4) {
    auto* in = reinterpret_cast<sockaddr_in*>(&peer);
    in->sin_family = AF_INET;
    in->sin_port = htons(9);
    std::memcpy(&in->sin_addr, remote.data(), 4);
    length = sizeof(sockaddr_in);
  } else if (family == 6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&peer);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(9);
    std::memcpy(&in6->sin6_addr, remote.data(), 16);
    length = sizeof(sockaddr_in6);
  } else {
    return std::nullopt;
  }
  const int fd = ::socket(peer.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_storage own{};
  socklen_t own_length = sizeof own;
  const bool routed = ::connect(fd, reinterpret_cast<const sockaddr*>(&peer), length) == 0 &&
                      ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_length) == 0;
  ::close(fd);
  if (!routed || own.ss_family != peer.ss_family) return std::nullopt;
  std::array<std::uint8_t, 16> source{};
  if (family == 4) {
    std::memcpy(source.data(), &reinterpret_cast<const sockaddr_in*>(&own)->sin_addr, 4);
  } else {
    std::memcpy(source.data(), &reinterpret_cast<const sockaddr_in6*>(&own)->sin6_addr, 16);
  }
  return source;
}

}  // namespace quorvan::platform
