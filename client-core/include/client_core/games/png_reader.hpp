#pragma once

// A PNG file from outside decoded to 8-bit RGBA within fixed bounds: a picture larger than the
// caller's width and height, or one whose decoding would take more memory than its budget, is
// refused before its pixels are allocated. Any damage is a refusal, never a crash.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quorvan::client_core {

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // rows top to bottom, R, G, B, A; alpha not premultiplied
};

struct PngLimits {
  std::uint32_t max_width = 256;
  std::uint32_t max_height = 256;
  std::size_t max_decoder_bytes = 2 * 1024 * 1024;  // everything the decoder allocates
};

std::optional<RgbaImage> decode_png_rgba(std::span<const std::uint8_t> bytes, PngLimits limits = {});

}  // namespace quorvan::client_core
