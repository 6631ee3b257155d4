#pragma once

// One message on the product's local pipes (the route service's request pipe, the install
// library's precommit, runtime and authorization pipes): a 32-bit little-endian body length,
// then the body. Every end of every pipe frames and reads its messages through these.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quorvan::api_types {

inline constexpr std::size_t kPipeFrameHeaderBytes = 4;
using PipeFrameHeader = std::array<std::uint8_t, kPipeFrameHeaderBytes>;

PipeFrameHeader pipe_frame_header(std::uint32_t length);

// The header and the body in one buffer, for a single write; the caller has bounded the body
// well below 4 GiB.
std::vector<std::uint8_t> pipe_frame(std::span<const std::uint8_t> body);

// The body length a header names when it is 1 to `limit`; none for 0 or a length above the
// limit, which a reader refuses before it reads or allocates anything more.
std::optional<std::uint32_t> pipe_frame_body_length(
    std::span<const std::uint8_t, kPipeFrameHeaderBytes> header, std::size_t limit);

}  // namespace quorvan::api_types
