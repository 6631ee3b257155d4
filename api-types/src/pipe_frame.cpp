#include "api_types/pipe/pipe_frame.hpp"

#include <algorithm>

#include "base/little_endian.hpp"

namespace quorvan::api_types {

PipeFrameHeader pipe_frame_header(std::uint32_t length) {
  PipeFrameHeader header{};
  base::store_le<std::uint32_t>(header.data(), length);
  return header;
}

std::vector<std::uint8_t> pipe_frame(std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> frame(kPipeFrameHeaderBytes + body.size());
  base::store_le<std::uint32_t>(frame.data(), static_cast<std::uint32_t>(body.size()));
  std::copy(body.begin(), body.end(), frame.begin() + kPipeFrameHeaderBytes);
  return frame;
}

std::optional<std::uint32_t> pipe_frame_body_length(
    std::span<const std::uint8_t, kPipeFrameHeaderBytes> header, std::size_t limit) {
  const auto length = base::load_le<std::uint32_t>(header.data());
  if (length == 0 || length > limit) return std::nullopt;
  return length;
}

}  // namespace quorvan::api_types
