#pragma once

// One ICMP echo to an IPv4 address over an unprivileged ICMP socket.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

namespace quorvan::platform {

// Sends one echo with the 8-byte payload "AAAAAAAA" and waits for its reply within `limit`
// (whole milliseconds, 1 to 1000); the elapsed milliseconds, or none without a reply.
std::optional<std::uint32_t> icmp_echo_once(std::array<std::uint8_t, 4> address,
                                            std::chrono::milliseconds limit);

}  // namespace quorvan::platform
