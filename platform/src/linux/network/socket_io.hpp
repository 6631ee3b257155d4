#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "base/deadline.hpp"

// Whole-buffer I/O with deadlines on the local sockets that stand in for named pipes and devices.
namespace quorvan::platform::detail {

// Writes and reads whole buffers on a socket, waiting at most until the deadline (in
// milliseconds of CLOCK_MONOTONIC, -1 for none). 0 on success, else the errno value, or ETIMEDOUT,
// or EPIPE when the peer closed.
int send_all(int fd, const void* data, std::size_t size, std::int64_t deadline_ms);
int recv_all(int fd, void* data, std::size_t size, std::int64_t deadline_ms);
// Reads what has arrived, at least `least` bytes and at most `size`, into `data`; `got` is what
// was read, also on a failure (the same values as recv_all).
int recv_at_least(int fd, void* data, std::size_t least, std::size_t size, std::int64_t deadline_ms,
                  std::size_t& got);

// Milliseconds of CLOCK_MONOTONIC.
std::int64_t monotonic_ms();

// Waits until fd is ready for the given poll events or the deadline passes: 1 ready, 0 time-out,
// -1 error (errno set).
int wait_fd(int fd, short events, std::int64_t deadline_ms);

// The same waits as coroutines on the caller's executor (a strand or a single thread), with a
// deadline of the steady clock (base::kNoDeadline for none).
using SteadyDeadline = std::chrono::steady_clock::time_point;
boost::asio::awaitable<int> async_wait_fd(int fd, bool writable, SteadyDeadline deadline);
boost::asio::awaitable<int> async_send_all(int fd, const void* data, std::size_t size,
                                           SteadyDeadline deadline);
boost::asio::awaitable<int> async_recv_all(int fd, void* data, std::size_t size,
                                           SteadyDeadline deadline);

}  // namespace quorvan::platform::detail
