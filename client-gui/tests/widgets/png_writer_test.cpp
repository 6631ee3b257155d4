/*
 * Raw RGBA buffers, four bytes a pixel, go through encode_rgba_png, and where pixels are checked
 * the file comes back through the support decoder and is compared with the input byte for byte.
 * The encoder's result is asserted before it is dereferenced, since a refusal leaves no file to
 * read. Other checks look at the file's last bytes, its size and the inputs that are refused.
 */
#include "client_gui/widgets/png_writer.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "support/png_file.hpp"

namespace quorvan::client_gui {
namespace {

TEST(PngWriterTest, OneRedPixelDecodesAndEndsWithTheEndChunk) {
  std::vector<std::uint8_t> red{255, 0, 0, 255};
  auto png = encode_rgba_png(1, 1, red);
  ASSERT_TRUE(png);
  // The end chunk carries no data, so a PNG closes with the same eight bytes: the chunk's type,
  // then its checksum.
  std::vector<std::uint8_t> tail(png->end() - 8, png->end());
  EXPECT_EQ(tail, (std::vector<std::uint8_t>{0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82}));
  auto image = test::decode_png(*png);
  ASSERT_TRUE(image) << image.error().message;
  EXPECT_EQ(image->width, 1U);
  EXPECT_EQ(image->height, 1U);
  EXPECT_EQ(image->rgba, red);
}

TEST(PngWriterTest, AWideImageOfEveryByteValueRoundTrips) {
  // 16,384 x 2 pixels whose bytes follow no run, so nothing deflate does may lose one.
  std::vector<std::uint8_t> pixels(16384 * 2 * 4);
  // The cast keeps the product modulo 256: i = 37 gives 259, stored as 3. As 7 is odd, each
  // stretch of 256 bytes holds every value once.
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 7);
  auto png = encode_rgba_png(16384, 2, pixels);
  ASSERT_TRUE(png);
  auto image = test::decode_png(*png);
  ASSERT_TRUE(image) << image.error().message;
  EXPECT_EQ(image->rgba, pixels);
}

// A window's screenshot is mostly flat colour: a full-HD frame of panels and a gradient is a
// small file, not the 8 MB of its raw pixels.
TEST(PngWriterTest, AWindowSizedFrameIsCompressed) {
  constexpr std::uint32_t kWidth = 1920;
  constexpr std::uint32_t kHeight = 1080;
  std::vector<std::uint8_t> pixels(std::size_t{kWidth} * kHeight * 4);
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      auto* p = &pixels[(std::size_t{y} * kWidth + x) * 4];
      const bool panel = x < 240 || y < 64;
      // The gradients stay within a byte without wrapping: 1919 / 8 is 239 and 1079 / 5 is 215.
      p[0] = panel ? 24 : static_cast<std::uint8_t>(x / 8);
      p[1] = panel ? 26 : 40;
      p[2] = panel ? 33 : static_cast<std::uint8_t>(y / 5);
      p[3] = 255;
    }
  }
  auto png = encode_rgba_png(kWidth, kHeight, pixels);
  ASSERT_TRUE(png);
  // The bound is 8,294,400 / 50 = 165,888 bytes.
  EXPECT_LT(png->size(), pixels.size() / 50) << png->size();
  auto image = test::decode_png(*png);
  ASSERT_TRUE(image) << image.error().message;
  EXPECT_EQ(image->rgba, pixels);
}

TEST(PngWriterTest, AnEmptyImageIsAValidFile) {
  auto png = encode_rgba_png(5, 0, {});
  ASSERT_TRUE(png);
  std::vector<std::uint8_t> tail(png->end() - 8, png->end());
  EXPECT_EQ(tail, (std::vector<std::uint8_t>{0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82}));
}

TEST(PngWriterTest, AZeroWidthOrAShortBufferIsRefused) {
  std::vector<std::uint8_t> pixels(2 * 3 * 4);
  EXPECT_TRUE(encode_rgba_png(2, 3, pixels));
  // The empty buffer is the right length for 0 x 3 pixels, so the refusal is owed to the width
  // alone; below, 23 bytes stand where 24 are needed.
  EXPECT_FALSE(encode_rgba_png(0, 3, {}));
  EXPECT_FALSE(encode_rgba_png(2, 3, std::span(pixels).first(pixels.size() - 1)));
}

}  // namespace
}  // namespace quorvan::client_gui
