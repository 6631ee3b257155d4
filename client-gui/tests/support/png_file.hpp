#pragma once

// PNG files read with libpng, which the screenshot checks compare against.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace quorvan::test {

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

base::Result<RgbaImage> decode_png(std::span<const std::uint8_t> file);
base::Result<RgbaImage> read_png(const std::filesystem::path& path);

}  // namespace quorvan::test

namespace quorvan::test {

// Compressed by libpng: the committed references stay small.
base::Status write_png(const std::filesystem::path& path, const RgbaImage& image);
// The share of pixels (0 to 1) in which some channel differs by more than `channel_tolerance`;
// 1 when the sizes differ.
double differing_share(const RgbaImage& a, const RgbaImage& b, int channel_tolerance);

}  // namespace quorvan::test
