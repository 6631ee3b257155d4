#pragma once

// Messages between the service manager, its clients and the services it runs: a frame is a list
// of byte strings. On the wire: a 32-bit little-endian body length, then per field a 32-bit
// little-endian length and its bytes. Reading and writing frames on sockets is the platform
// layer's own business (frame_socket.hpp in its sources).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quorvan::platform {

using Frame = std::vector<std::string>;

inline constexpr std::size_t kMaxFrameBody = 1 << 20;

std::string encode_frame(const Frame& frame);

// Takes one complete frame off the front of `buffer` when it holds one; fails on a malformed or
// oversized frame.
base::Result<std::optional<Frame>> take_frame(std::string& buffer);

}  // namespace quorvan::platform
