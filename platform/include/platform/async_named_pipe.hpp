#pragma once

// The named-pipe server's operations as coroutines on the I/O runtime (the overlapped forms of
// ConnectNamedPipe, ReadFile and WriteFile). The caller's executor must be a strand or a single
// thread. Include only where a task of the runtime serves a pipe.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <span>

#include "base/result.hpp"
#include "platform/named_pipe.hpp"

namespace quorvan::platform {

// ConnectNamedPipe: as `NamedPipeServer::connect`, without holding a thread. Clients' opens are
// checked side by side, each within its own 2 s: a client that connects and says nothing delays
// no other client.
boost::asio::awaitable<base::Result<void, std::uint32_t>> async_connect(NamedPipeServer& pipe,
                                                                        Deadline deadline);

// As `NamedPipeServer::read_exact` and `write_all`.
boost::asio::awaitable<base::Result<void, std::uint32_t>> async_read_exact(
    NamedPipeServer& pipe, std::span<std::uint8_t> buffer, Deadline deadline);
boost::asio::awaitable<base::Result<void, std::uint32_t>> async_write_all(
    NamedPipeServer& pipe, std::span<const std::uint8_t> bytes, Deadline deadline);

}  // namespace quorvan::platform
