#pragma once

// Whether a failed exchange let go of its connections: the sockets this process holds, as the
// kernel lists them.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvan::testing {

// How many TCP sockets this process holds connected to `port` (IPv4 or IPv6). A server in the
// same process has `port` as its local port on its own ends, so those are not counted.
std::size_t sockets_connected_to(std::uint16_t port);

// How many sockets this process holds bound to one of `ports`, whatever their state. A
// connection reset or closed both ways leaves the kernel's connection tables, but a socket nobody
// closed still holds its local port: this finds it where the count above cannot.
std::size_t sockets_bound_to(const std::vector<std::uint16_t>& ports);

}  // namespace quorvan::testing
