/*
 * Encodes 8-bit RGBA pixels as a PNG held in memory. encode_rgba_png checks the size, filters the
 * rows and deflates them with zlib, then has write_png_chunk append the header, data and end
 * chunks in that order.
 */
#include "client_gui/widgets/png_writer.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>

namespace quorvan::client_gui {
namespace {

// Most significant byte first, as PNG stores its numbers whatever the machine's own order: 258
// goes out as 0, 0, 1, 2.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 24));
  out.push_back(static_cast<std::uint8_t>(value >> 16));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

}  // namespace

void write_png_chunk(std::vector<std::uint8_t>& out, std::string_view type,
                     std::span<const std::uint8_t> data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  std::size_t type_at = out.size();
  for (char c : type) out.push_back(static_cast<std::uint8_t>(c));
  out.insert(out.end(), data.begin(), data.end());
  // The checksum covers type and data but not the length. The view is taken only once both are
  // appended, as growth of `out` would leave it dangling.
  const auto covered = std::span<const std::uint8_t>(out).subspan(type_at);
  put_u32(out, static_cast<std::uint32_t>(
                   crc32(0, covered.data(), static_cast<uInt>(covered.size()))));
}

std::optional<std::vector<std::uint8_t>> encode_rgba_png(std::uint32_t width,
                                                         std::uint32_t height,
                                                         std::span<const std::uint8_t> rgba) {
  // Widened first, as width * 4 can pass 32 bits.
  const std::uint64_t row = std::uint64_t{width} * 4;
  if (width == 0 || rgba.size() != row * height) return std::nullopt;

  // Each row is preceded by its filter type: 1 (each byte less the one a pixel before), which
  // turns the flat areas of a window into runs of zeros that deflate packs tightly.
  std::vector<std::uint8_t> image;
  image.reserve(static_cast<std::size_t>((row + 1) * height));
  for (std::uint32_t y = 0; y < height; ++y) {
    image.push_back(1);
    auto line = rgba.subspan(static_cast<std::size_t>(row * y), static_cast<std::size_t>(row));
    for (std::size_t i = 0; i < line.size(); ++i) {
      // A row's first pixel has none before it and is stored as it is. Differences wrap modulo
      // 256: 3 after 5 becomes 254.
      image.push_back(static_cast<std::uint8_t>(line[i] - (i >= 4 ? line[i - 4] : 0)));
    }
  }

  uLongf packed = compressBound(static_cast<uLong>(image.size()));
  std::vector<std::uint8_t> stream(packed);
  if (compress2(stream.data(), &packed, image.data(), static_cast<uLong>(image.size()),
                Z_DEFAULT_COMPRESSION) != Z_OK) {
    return std::nullopt;
  }
  stream.resize(packed);

  std::vector<std::uint8_t> out{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  std::vector<std::uint8_t> header;
  put_u32(header, width);
  put_u32(header, height);
  // 8 bits a channel, colour type 6 (RGBA), then deflate, the standard filter set and no
  // interlacing.
  header.insert(header.end(), {8, 6, 0, 0, 0});
  write_png_chunk(out, "IHDR", header);
  write_png_chunk(out, "IDAT", stream);
  write_png_chunk(out, "IEND", {});
  return out;
}

}  // namespace quorvan::client_gui
