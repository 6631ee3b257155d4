#pragma once

// Small questions the client's background workers ask the machine: whether the earlier route
// service is still there and running, which Windows build the PC runs, whether a game's address
// is public, and how long an ICMP echo to a game server takes. Each blocks and keeps no state;
// none reports an error, every failure maps to its "no answer".

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvan::client_core {

inline constexpr std::string_view kEarlierRouteServiceName = "QuorvanRoute";

enum class EarlierRouteService : std::uint8_t { absent_or_stopped, present, undetermined };

EarlierRouteService probe_earlier_route_service();
// 0 when it cannot be read.
std::uint32_t windows_build_number();
bool is_public_game_address(std::array<std::uint8_t, 4> address);
// One echo within 600 ms to a public address, its time in whole milliseconds; none for an
// address that is not public (nothing is sent) or without an answer.
std::optional<std::uint16_t> ping_game_server(std::array<std::uint8_t, 4> address);

}  // namespace quorvan::client_core
