#pragma once

// A complete PNG file made in memory from 8-bit RGBA pixels, its rows filtered and deflated by
// zlib: the window's screenshots are written with it.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace quorvan::client_gui {

// `rgba` holds width x height pixels, rows top to bottom, R, G, B, A each; none when its length
// is not width x 4 x height or the width is 0.
std::optional<std::vector<std::uint8_t>> encode_rgba_png(std::uint32_t width,
                                                         std::uint32_t height,
                                                         std::span<const std::uint8_t> rgba);

// Appends one chunk: its data length, its four-letter type, the data, and the CRC-32 of type
// and data.
void write_png_chunk(std::vector<std::uint8_t>& out, std::string_view type,
                     std::span<const std::uint8_t> data);

}  // namespace quorvan::client_gui
