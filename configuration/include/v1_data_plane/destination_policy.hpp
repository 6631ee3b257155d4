#pragma once

// Which destinations may carry a game's traffic: public unicast addresses only, never port 0 or a
// refused port, with IPv4 wrapped in IPv6 judged by the IPv4 address inside.

#include "api_types/net_address.hpp"

namespace quorvan::v1_data_plane {

// ::ffff:a.b.c.d becomes a.b.c.d with the same port; anything else is returned unchanged.
api_types::SocketAddress unmap_ipv4_socket(const api_types::SocketAddress& address);

// True when the address is public unicast.
bool check_public_ip_address(const api_types::IpAddress& address);

// True when a destination may be routed: public, not port 0, not a refused port. The IPv6 scope
// zone plays no part.
bool check_routable_destination(const api_types::SocketAddress& address);

}  // namespace quorvan::v1_data_plane
