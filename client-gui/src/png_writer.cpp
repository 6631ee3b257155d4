#include "client_gui/png_writer.hpp"

#include <algorithm>
#include <array>

namespace quorvan::client_gui {
namespace {

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 24));
  out.push_back(static_cast<std::uint8_t>(value >> 16));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

const std::array<std::uint32_t, 256>& crc_table() {
  static const auto table = [] {
    std::array<std::uint32_t, 256> entries{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320U ^ (c >> 1) : c >> 1;
      entries[n] = c;
    }
    return entries;
  }();
  return table;
}

std::uint32_t crc_update(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
  const auto& table = crc_table();
  for (std::uint8_t byte : bytes) crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8);
  return crc;
}

std::uint32_t adler32(std::span<const std::uint8_t> bytes) {
  constexpr std::uint32_t kModulus = 65521;
  std::uint32_t a = 1;
  std::uint32_t b = 0;
  for (std::uint8_t byte : bytes) {
    a = (a + byte) % kModulus;
    b = (b + a) % kModulus;
  }
  return (b << 16) | a;
}

}  // namespace

void write_png_chunk(std::vector<std::uint8_t>& out, std::string_view type,
                     std::span<const std::uint8_t> data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  std::size_t type_at = out.size();
  for (char c : type) out.push_back(static_cast<std::uint8_t>(c));
  out.insert(out.end(), data.begin(), data.end());
  std::uint32_t crc =
      crc_update(0xFFFFFFFFU, std::span<const std::uint8_t>(out).subspan(type_at)) ^ 0xFFFFFFFFU;
  put_u32(out, crc);
}

std::optional<std::vector<std::uint8_t>> encode_rgba_png(std::uint32_t width,
                                                         std::uint32_t height,
                                                         std::span<const std::uint8_t> rgba) {
  const std::uint64_t row = std::uint64_t{width} * 4;
  if (width == 0 || rgba.size() != row * height) return std::nullopt;

  // Each row is preceded by filter type 0 (none).
  std::vector<std::uint8_t> image;
  image.reserve(static_cast<std::size_t>((row + 1) * height));
  for (std::uint32_t y = 0; y < height; ++y) {
    image.push_back(0);
    auto line = rgba.subspan(static_cast<std::size_t>(row * y), static_cast<std::size_t>(row));
    image.insert(image.end(), line.begin(), line.end());
  }

  // A zlib stream of stored deflate blocks, at most 65,535 bytes each.
  std::vector<std::uint8_t> stream{0x78, 0x01};
  std::size_t offset = 0;
  do {
    std::size_t length = std::min<std::size_t>(65535, image.size() - offset);
    bool last = offset + length == image.size();
    stream.push_back(last ? 1 : 0);
    stream.push_back(static_cast<std::uint8_t>(length));
    stream.push_back(static_cast<std::uint8_t>(length >> 8));
    stream.push_back(static_cast<std::uint8_t>(~length));
    stream.push_back(static_cast<std::uint8_t>(~length >> 8));
    stream.insert(stream.end(), image.begin() + static_cast<std::ptrdiff_t>(offset),
                  image.begin() + static_cast<std::ptrdiff_t>(offset + length));
    offset += length;
  } while (offset < image.size());
  put_u32(stream, adler32(image));

  std::vector<std::uint8_t> out{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  std::vector<std::uint8_t> header;
  put_u32(header, width);
  put_u32(header, height);
  header.insert(header.end(), {8, 6, 0, 0, 0});
  write_png_chunk(out, "IHDR", header);
  write_png_chunk(out, "IDAT", stream);
  write_png_chunk(out, "IEND", {});
  return out;
}

}  // namespace quorvan::client_gui
