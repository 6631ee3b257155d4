#pragma once

#include <cstddef>
#include <cstdint>

// Whole-buffer I/O with deadlines on the local sockets that stand in for named pipes and devices.
namespace quorvan::platform::detail {

// Writes and reads whole buffers on a socket, waiting at most until the deadline (in
// milliseconds of CLOCK_MONOTONIC, -1 for none). 0 on success, else the errno value, or ETIMEDOUT,
// or EPIPE when the peer closed.
int send_all(int fd, const void* data, std::size_t size, std::int64_t deadline_ms);
int recv_all(int fd, void* data, std::size_t size, std::int64_t deadline_ms);

// Milliseconds of CLOCK_MONOTONIC.
std::int64_t monotonic_ms();

// Waits until fd is ready for the given poll events or the deadline passes: 1 ready, 0 time-out,
// -1 error (errno set).
int wait_fd(int fd, short events, std::int64_t deadline_ms);

}  // namespace quorvan::platform::detail
