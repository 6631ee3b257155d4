#pragma once

// The framed stream channel of one relayed TCP endpoint: a 16-byte header ("G2S1", kind, a zero
// reserved byte, the big-endian body length, a big-endian 64-bit offset) and the body. Plain
// bytes, no I/O.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/result.hpp"

namespace quorvan::v1_gen2_tcp {

inline constexpr std::size_t kFrameHeaderBytes = 16;
inline constexpr std::size_t kFrameBodyLimit = 16'384;
inline constexpr std::size_t kFrameLimit = kFrameHeaderBytes + kFrameBodyLimit;  // 16400
inline constexpr std::size_t kRelayInputLimit = 2 * kFrameLimit;                 // 32800
inline constexpr std::size_t kRenewalControlBytes = 640;
inline constexpr std::size_t kRenewalAckBytes = 32;

enum class FrameKind : std::uint8_t {
  data = 1,
  ack = 2,
  fin = 3,
  renewal_control = 4,
  renewal_ack = 5,
};

struct FrameHeader {
  std::uint8_t kind = 0;
  std::uint16_t body_length = 0;
  std::uint64_t offset = 0;
};

// Exactly 16 + body bytes.
std::vector<std::uint8_t> encode_stream_frame(std::uint8_t kind, std::uint64_t offset,
                                              std::span<const std::uint8_t> body);
// The same appended to `out`, keeping its storage: the pump writes its frames through one buffer,
// several to a write.
void append_stream_frame(std::vector<std::uint8_t>& out, std::uint8_t kind, std::uint64_t offset,
                         std::span<const std::uint8_t> body);

// The header of the frame at the front of `buffered`: none while fewer than 16 bytes are there;
// an error for a wrong magic, a non-zero reserved byte or a body above 16384 bytes (all decided
// before the body arrives).
base::Result<std::optional<FrameHeader>> peek_frame_header(std::span<const std::uint8_t> buffered);

}  // namespace quorvan::v1_gen2_tcp
