#pragma once

#include <array>
#include <cstdint>

#include "base/result.hpp"

namespace quorvan::platform {

// The operating system's handle of a socket the caller's runtime owns.
struct SocketHandle {
  int native = -1;
};

// Makes the socket's unicast traffic leave through the interface with this index (the unicast
// interface option of the product's platform; on Linux the socket's bound interface).
base::Status bind_socket_to_interface(SocketHandle socket, bool ipv6, std::uint32_t index);

// The four bytes the product's platform takes for its unicast interface option: an IPv4 index
// in network byte order, an IPv6 index in host byte order. Linux names the interface by its
// index with the bound-interface option instead, which needs no such encoding.
std::array<std::uint8_t, 4> unicast_interface_option_bytes(bool ipv6, std::uint32_t index);

// Keeps child processes from inheriting the socket.
base::Status make_not_inheritable(SocketHandle socket);

}  // namespace quorvan::platform
