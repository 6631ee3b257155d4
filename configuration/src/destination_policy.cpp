#include "v1_data_plane/destination_policy.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "api_types/demo_loopback.hpp"

namespace quorvan::v1_data_plane {

using api_types::IpAddress;
using api_types::SocketAddress;

namespace {

using Ipv4Octets = std::array<std::uint8_t, 4>;

constexpr std::array<std::uint16_t, 1> kRefusedPorts = {25};

bool is_ipv4_mapped(const IpAddress& address) {
  const auto& b = address.octets;
  return std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; }) &&
         b[10] == 0xff && b[11] == 0xff;
}

Ipv4Octets ipv4_at(const IpAddress& address, std::size_t offset) {
  const auto& b = address.octets;
  return Ipv4Octets{b[offset], b[offset + 1], b[offset + 2], b[offset + 3]};
}

bool zero_bytes(const IpAddress& address, std::size_t from, std::size_t to) {
  return std::all_of(address.octets.begin() + static_cast<std::ptrdiff_t>(from),
                     address.octets.begin() + static_cast<std::ptrdiff_t>(to),
                     [](std::uint8_t x) { return x == 0; });
}

bool public_ipv4(const Ipv4Octets& octets) {
  auto [a, b, c, d] = octets;
  (void)d;
  // Only a demo build's road routes to loopback, where its relays and destination are.
  if (a == 127) return api_types::demo_loopback_routes_allowed();
  if (a == 0 || a == 10) return false;
  if (a == 100 && b >= 64 && b <= 127) return false;
  if (a == 169 && b == 254) return false;
  if (a == 172 && b >= 16 && b <= 31) return false;
  if (a == 192 && b == 0 && (c == 0 || c == 2)) return false;
  if (a == 192 && b == 88 && c == 99) return false;
  if (a == 192 && b == 168) return false;
  if (a == 198 && (b == 18 || b == 19)) return false;
  if (a == 198 && b == 51 && c == 100) return false;
  if (a == 203 && b == 0 && c == 113) return false;
  if (a >= 224) return false;
  return true;
}

bool public_ipv6(const IpAddress& address) {
  const auto& b = address.octets;
  if (is_ipv4_mapped(address)) return public_ipv4(ipv4_at(address, 12));
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b) {
    return public_ipv4(ipv4_at(address, 12));
  }
  if (b[0] == 0x20 && b[1] == 0x02) return public_ipv4(ipv4_at(address, 2));
  if (zero_bytes(address, 0, 12)) return false;                                    // ::/96
  if ((b[0] & 0xfe) == 0xfc) return false;                                         // fc00::/7
  if (b[0] == 0xfe && (b[1] & 0x80) == 0x80) return false;                         // fe80::/9
  if (b[0] == 0xff) return false;                                                  // ff00::/8
  if (b[0] == 0x01 && b[1] == 0x00 && zero_bytes(address, 2, 8)) return false;     // 100::/64
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x00 && b[3] == 0x00) return false;  // 2001::/32
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;  // 2001:db8::/32
  return true;
}

}  // namespace

SocketAddress unmap_ipv4_socket(const SocketAddress& address) {
  if (address.ip.v6 && is_ipv4_mapped(address.ip)) {
    return SocketAddress::ipv4(ipv4_at(address.ip, 12), address.port);
  }
  return address;
}

bool check_public_ip_address(const IpAddress& address) {
  return address.v6 ? public_ipv6(address) : public_ipv4(address.ipv4_octets());
}

bool check_routable_destination(const SocketAddress& address) {
  SocketAddress unwrapped = unmap_ipv4_socket(address);
  if (unwrapped.port == 0) return false;
  if (std::find(kRefusedPorts.begin(), kRefusedPorts.end(), unwrapped.port) !=
      kRefusedPorts.end()) {
    return false;
  }
  return check_public_ip_address(unwrapped.ip);
}

}  // namespace quorvan::v1_data_plane
