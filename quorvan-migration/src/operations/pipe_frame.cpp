#include "quorvan_migration/operations/pipe_frame.hpp"

#include "api_types/pipe/pipe_frame.hpp"

namespace quorvan::migration {

namespace {

using Variant = MigrationError::Variant;

MigrationError pending() { return MigrationError::plain(Variant::PendingOperation); }

// The platform's pipe writes and reads already continue after partial transfers until the
// deadline; a zero-byte transfer is reported as a failure.
template <typename Pipe>
base::Result<void, MigrationError> write_frame(Pipe& pipe, std::span<const std::uint8_t> body,
                                               platform::Deadline deadline) {
  const auto header = api_types::pipe_frame_header(static_cast<std::uint32_t>(body.size()));
  if (!pipe.write_all(header, deadline).ok()) return base::fail(pending());
  if (body.empty()) return {};
  if (!pipe.write_all(body, deadline).ok()) return base::fail(pending());
  return {};
}

template <typename Pipe>
base::Result<std::vector<std::uint8_t>, MigrationError> read_frame(Pipe& pipe, std::size_t limit,
                                                                   platform::Deadline deadline) {
  api_types::PipeFrameHeader header{};
  if (!pipe.read_exact(header, deadline).ok()) return base::fail(pending());
  const auto length = api_types::pipe_frame_body_length(header, limit);
  if (!length) return base::fail(MigrationError::Evidence);
  std::vector<std::uint8_t> body(*length);
  if (!pipe.read_exact(body, deadline).ok()) return base::fail(pending());
  return body;
}

platform::Deadline frame_deadline() { return std::chrono::steady_clock::now() + kPipeFrameTimeout; }

}  // namespace

base::Result<void, MigrationError> write_pipe_frame(platform::NamedPipeServer& pipe,
                                                    std::span<const std::uint8_t> body,
                                                    platform::Deadline deadline) {
  return write_frame(pipe, body, deadline);
}

base::Result<void, MigrationError> write_pipe_frame(platform::NamedPipeClient& pipe,
                                                    std::span<const std::uint8_t> body,
                                                    platform::Deadline deadline) {
  return write_frame(pipe, body, deadline);
}

base::Result<void, MigrationError> send_pipe_frame_within_timeout(
    platform::NamedPipeServer& pipe, std::span<const std::uint8_t> body) {
  return write_frame(pipe, body, frame_deadline());
}

base::Result<void, MigrationError> send_pipe_frame_within_timeout(
    platform::NamedPipeClient& pipe, std::span<const std::uint8_t> body) {
  return write_frame(pipe, body, frame_deadline());
}

base::Result<std::vector<std::uint8_t>, MigrationError> receive_pipe_frame(
    platform::NamedPipeServer& pipe, std::size_t limit, platform::Deadline deadline) {
  return read_frame(pipe, limit, deadline);
}

base::Result<std::vector<std::uint8_t>, MigrationError> receive_pipe_frame(
    platform::NamedPipeClient& pipe, std::size_t limit, platform::Deadline deadline) {
  return read_frame(pipe, limit, deadline);
}

base::Result<std::vector<std::uint8_t>, MigrationError> receive_pipe_frame_within_timeout(
    platform::NamedPipeServer& pipe, std::size_t limit) {
  return read_frame(pipe, limit, frame_deadline());
}

base::Result<std::vector<std::uint8_t>, MigrationError> receive_pipe_frame_within_timeout(
    platform::NamedPipeClient& pipe, std::size_t limit) {
  return read_frame(pipe, limit, frame_deadline());
}

}  // namespace quorvan::migration
