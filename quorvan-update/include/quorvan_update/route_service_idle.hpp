#pragma once

// Whether the earlier route service QuorvanRoute routes no game session now: asked over its
// local command interface on 127.0.0.1, with the token its registration names, and only once the
// listener there is known to be that service's own process. Every failure answers "not idle".

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvan::quorvan_update {

inline constexpr std::string_view kRouteServiceName = "QuorvanRoute";
inline constexpr std::uint16_t kRouteCommandPort = 47661;

// The trimmed text of the file that the first "ZILO_IPC_TOKEN_FILE=" entry of the service's
// "Environment" value names: an absolute path, at most 4,096 bytes of UTF-8, at least 32 bytes
// once trimmed; none otherwise.
std::optional<std::string> read_route_service_token();

// The process listening on 127.0.0.1 (or every IPv4 address) at `port`: none when nothing
// listens there, the table cannot be read, or two processes listen.
std::optional<std::uint32_t> find_listening_process(std::uint16_t port);

// Posts the status command to the listener at `port` with `token`, once that listener is the
// process `service_pid`; yes exactly when the reply's "state" is "idle". Within 3 seconds.
boost::asio::awaitable<bool> route_service_answers_idle(std::uint32_t service_pid,
                                                        std::uint16_t port, std::string token);

// Yes when QuorvanRoute is not installed or stopped; otherwise what it answers at `port`.
boost::asio::awaitable<bool> route_service_is_idle(std::uint16_t port = kRouteCommandPort);

}  // namespace quorvan::quorvan_update
