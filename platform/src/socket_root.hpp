#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

// Where the local sockets that stand in for named pipes and devices live under the machine root.
namespace quorvan::platform::detail {

// The socket path of a named object in one folder under QUORVAN_MACHINE_ROOT ("pipe" or
// "device"), creating the folder when missing. Win32 error on failure: ERROR_PATH_NOT_FOUND when
// the root is not set, ERROR_FILENAME_EXCED_RANGE when the path does not fit a socket address.
base::Result<std::string, std::uint32_t> object_socket_path(std::string_view folder,
                                                            std::string_view leaf);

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
