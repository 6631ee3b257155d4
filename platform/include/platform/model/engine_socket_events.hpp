#pragma once

// The route service's own TCP sockets as the filtering engine sees them: each bind, listen,
// accept, connect and close is told to the engine's door under the machine root, which
// classifies it at the layer the stack would, and the driver's record of a connection it
// redirected to one of the service's listeners is asked for there. Blocking: a local exchange of
// at most two seconds, over a connection to the door the process keeps between its events (a
// new one when none is kept, or the door let the kept one go).

#include <cstdint>
#include <string>

#include "base/result.hpp"
#include "platform/model/classify_channel.hpp"

namespace quorvan::platform {

inline constexpr const char* kEngineNotReachable = "filtering engine not reachable";

// `event.socket`'s pid and uid are ignored: the door names the asker itself. Fails with
// "filtering engine not reachable" without a door, or when the exchange broke off, and with
// "filtering engine refused the socket event" when the engine did not take it.
base::Result<SocketEventAnswer> tell_engine_socket_event(const SocketEvent& event);

}  // namespace quorvan::platform
