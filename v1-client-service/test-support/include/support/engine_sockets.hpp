#pragma once

// The filtering engine's side where the scripted device plays the driver: every socket event is
// taken, and a bind or an accept is given the next endpoint id, as the engine would.

#include <atomic>
#include <memory>

#include "base/result.hpp"
#include "platform/model/classify_channel.hpp"
#include "platform/model/classify_wire.hpp"

namespace quorvan::v1_client_service::testing_support {

inline auto scripted_engine_sockets() {
  auto next = std::make_shared<std::atomic<std::uint64_t>>(0x10000);
  return [next](const platform::SocketEvent& event) -> base::Result<platform::SocketEventAnswer> {
    namespace wire = platform::classify_wire;
    platform::SocketEventAnswer answer;
    answer.taken = true;
    const bool creates = event.event == wire::kEventBind || event.event == wire::kEventAccept;
    answer.endpoint = creates ? ++*next : event.endpoint;
    return answer;
  };
}

}  // namespace quorvan::v1_client_service::testing_support
