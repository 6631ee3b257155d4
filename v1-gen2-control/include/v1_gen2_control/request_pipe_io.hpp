#pragma once

// The request pipe's frames, read and written by a connection's coroutine on the I/O runtime
// (its executor a strand or a single thread).

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "platform/ipc/named_pipe.hpp"
#include "v1_gen2_control/io_error.hpp"
#include "v1_gen2_control/request_pipe.hpp"

namespace quorvan::v1_gen2_control {

// One request body of 1 to 1,065,984 bytes ("local credential request bound" otherwise, before
// the body is read); a time-out when the deadline passes first.
boost::asio::awaitable<base::Result<std::vector<std::uint8_t>, IoError>> read_request_frame(
    platform::NamedPipeServer& pipe, platform::Deadline deadline);

// The request body, then the caller who sent it.
boost::asio::awaitable<base::Result<LocalRequestFrame, IoError>> read_local_request_frame(
    platform::NamedPipeServer& pipe, platform::Deadline deadline);

// One reply of at most 131,072 bytes ("local reply bound" for a longer body, nothing sent).
boost::asio::awaitable<base::Result<void, IoError>> write_local_reply_frame(
    platform::NamedPipeServer& pipe, std::span<const std::uint8_t> body,
    platform::Deadline deadline);

}  // namespace quorvan::v1_gen2_control
