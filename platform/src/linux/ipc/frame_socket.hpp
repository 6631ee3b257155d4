#pragma once

// Frames on stream sockets, for the platform layer's own sources: descriptors never leave it.

#include <string>

#include "base/result.hpp"
#include "platform/ipc/frame.hpp"

namespace quorvan::platform {

// Blocking writes and reads on a stream socket; a read of a closed connection fails with
// "connection closed".
base::Status write_frame(int fd, const Frame& frame);
base::Result<Frame> read_frame(int fd);

// Connects to the stream socket at `path`; the errno on failure.
base::Result<int, int> connect_unix(const std::string& path);

}  // namespace quorvan::platform
