#pragma once

// Which destinations may carry a game's traffic: public unicast addresses only, never port 0 or a
// refused port, with IPv4 wrapped in IPv6 judged by the IPv4 address inside.

#include <array>
#include <cstdint>
#include <variant>

#include "api_types/net_address.hpp"

namespace quorvan::v1_data_plane {

struct Ipv4Address {
  std::array<std::uint8_t, 4> octets{};
  friend bool operator==(const Ipv4Address&, const Ipv4Address&) = default;
};

struct Ipv6Address {
  std::array<std::uint8_t, 16> bytes{};
  friend bool operator==(const Ipv6Address&, const Ipv6Address&) = default;
};

using IpAddress = std::variant<Ipv4Address, Ipv6Address>;

struct SocketAddress {
  IpAddress address;
  std::uint16_t port = 0;  // host byte order
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// ::ffff:a.b.c.d becomes a.b.c.d with the same port; anything else is returned unchanged.
SocketAddress unmap_ipv4_socket(const SocketAddress& address);

// True when the address is public unicast.
bool check_public_ip_address(const IpAddress& address);

// A wire socket address in this module's form; the IPv6 scope zone is not kept.
SocketAddress socket_address_from_wire(const api_types::SocketAddress& address);

// True when a destination may be routed: public, not port 0, not a refused port.
bool check_routable_destination(const SocketAddress& address);

}  // namespace quorvan::v1_data_plane
