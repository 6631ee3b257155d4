#include "v1_gen2_tcp/stream_frame.hpp"

#include <algorithm>

#include "base/big_endian.hpp"

namespace quorvan::v1_gen2_tcp {

namespace {
constexpr std::uint8_t kMagic[4] = {'G', '2', 'S', '1'};
}  // namespace

void append_stream_frame(std::vector<std::uint8_t>& out, std::uint8_t kind, std::uint64_t offset,
                         std::span<const std::uint8_t> body) {
  std::uint8_t header[kFrameHeaderBytes];
  for (std::size_t i = 0; i < 4; ++i) header[i] = kMagic[i];
  header[4] = kind;
  header[5] = 0;
  const auto length = static_cast<std::uint16_t>(body.size());
  base::store_be<std::uint16_t>(header + 6, length);
  base::store_be<std::uint64_t>(header + 8, offset);
  // Appended, not resized and overwritten: the body is copied once, with no zero fill first.
  out.insert(out.end(), header, header + kFrameHeaderBytes);
  out.insert(out.end(), body.begin(), body.end());
}

std::vector<std::uint8_t> encode_stream_frame(std::uint8_t kind, std::uint64_t offset,
                                              std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> frame;
  append_stream_frame(frame, kind, offset, body);
  return frame;
}

base::Result<std::optional<FrameHeader>> peek_frame_header(std::span<const std::uint8_t> buffered) {
  if (buffered.size() < kFrameHeaderBytes) return std::optional<FrameHeader>{};
  for (std::size_t i = 0; i < 4; ++i) {
    if (buffered[i] != kMagic[i]) return base::fail("stream frame magic");
  }
  if (buffered[5] != 0) return base::fail("stream frame reserved byte");
  FrameHeader header;
  header.kind = buffered[4];
  header.body_length = base::load_be<std::uint16_t>(buffered.data() + 6);
  if (header.body_length > kFrameBodyLimit) return base::fail("stream frame too large");
  header.offset = base::load_be<std::uint64_t>(buffered.data() + 8);
  return std::optional<FrameHeader>{header};
}

}  // namespace quorvan::v1_gen2_tcp
