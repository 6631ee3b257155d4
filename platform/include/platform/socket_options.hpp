#pragma once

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

// Keeps child processes from inheriting the socket.
base::Status make_not_inheritable(SocketHandle socket);

}  // namespace quorvan::platform
