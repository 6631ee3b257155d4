#pragma once

// Moving one message (api_types/pipe/pipe_frame.hpp) on the install library's local pipes
// (precommit, runtime, install authorization). Both ends of a pipe, the installing programs and the route
// service, move frames only through these operations, each bounded by one deadline for the whole
// frame.

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "platform/ipc/named_pipe.hpp"
#include "quorvan_migration/migration_error.hpp"

namespace quorvan::migration {

inline constexpr std::chrono::seconds kPipeFrameTimeout{10};

// Writes the header, then the body. A failed write, and the deadline passing, are
// PendingOperation; the I/O error is not kept.
base::Result<void, MigrationError> write_pipe_frame(platform::NamedPipeServer& pipe,
                                                    std::span<const std::uint8_t> body,
                                                    platform::Deadline deadline);
base::Result<void, MigrationError> write_pipe_frame(platform::NamedPipeClient& pipe,
                                                    std::span<const std::uint8_t> body,
                                                    platform::Deadline deadline);
base::Result<void, MigrationError> send_pipe_frame_within_timeout(
    platform::NamedPipeServer& pipe, std::span<const std::uint8_t> body);
base::Result<void, MigrationError> send_pipe_frame_within_timeout(
    platform::NamedPipeClient& pipe, std::span<const std::uint8_t> body);

// A body of 1 to `limit` bytes. A length of 0 or above the limit is Evidence before anything
// more is read or allocated; the pipe ending, a failed read or the deadline is PendingOperation.
base::Result<std::vector<std::uint8_t>, MigrationError> receive_pipe_frame(
    platform::NamedPipeServer& pipe, std::size_t limit, platform::Deadline deadline);
base::Result<std::vector<std::uint8_t>, MigrationError> receive_pipe_frame(
    platform::NamedPipeClient& pipe, std::size_t limit, platform::Deadline deadline);
base::Result<std::vector<std::uint8_t>, MigrationError> receive_pipe_frame_within_timeout(
    platform::NamedPipeServer& pipe, std::size_t limit);
base::Result<std::vector<std::uint8_t>, MigrationError> receive_pipe_frame_within_timeout(
    platform::NamedPipeClient& pipe, std::size_t limit);

}  // namespace quorvan::migration
