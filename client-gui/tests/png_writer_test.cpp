/*
 * Checks the PNG encoder by decoding its output and by reading fixed byte positions. The positions
 * rest on image data being written as stored, uncompressed deflate blocks: five header bytes
 * (last-block flag, then length and its complement, low byte first) and up to 65,535 data bytes.
 */
#include "client_gui/png_writer.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "support/png_file.hpp"

namespace quorvan::client_gui {
namespace {

TEST(PngWriterTest, OneRedPixelDecodesAndEndsWithTheEndChunk) {
  std::vector<std::uint8_t> red{255, 0, 0, 255};
  auto png = encode_rgba_png(1, 1, red);
  ASSERT_TRUE(png);
  std::vector<std::uint8_t> tail(png->end() - 8, png->end());
  EXPECT_EQ(tail, (std::vector<std::uint8_t>{0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82}));
  auto image = test::decode_png(*png);
  ASSERT_TRUE(image) << image.error().message;
  EXPECT_EQ(image->width, 1U);
  EXPECT_EQ(image->height, 1U);
  EXPECT_EQ(image->rgba, red);
}

TEST(PngWriterTest, ImageDataBeyondOneStoredBlockIsSplitAndRoundTrips) {
  // 16,384 x 2 pixels: 131,074 bytes of rows, so blocks of 65,535, 65,535 and 4.
  std::vector<std::uint8_t> pixels(16384 * 2 * 4);
  // The pattern repeats only every 256 bytes, so a few bytes lost or shifted at a block's edge
  // show in the round trip.
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 7);
  auto png = encode_rgba_png(16384, 2, pixels);
  ASSERT_TRUE(png);
  // Signature 8, IHDR 25, then IDAT's length and type, then the zlib header.
  std::size_t first = 8 + 25 + 8 + 2;
  EXPECT_EQ((*png)[first], 0);
  EXPECT_EQ((*png)[first + 1], 0xFF);
  EXPECT_EQ((*png)[first + 2], 0xFF);
  // With first at 43, second is 43 + 5 + 65,535 = 65,583 and third is 131,123.
  std::size_t second = first + 5 + 65535;
  EXPECT_EQ((*png)[second], 0);
  std::size_t third = second + 5 + 65535;
  // Flag 1 marks the last block, which holds the 4 bytes left after 131,070.
  EXPECT_EQ((*png)[third], 1);
  EXPECT_EQ((*png)[third + 1], 4);
  EXPECT_EQ((*png)[third + 2], 0);
  auto image = test::decode_png(*png);
  ASSERT_TRUE(image) << image.error().message;
  EXPECT_EQ(image->rgba, pixels);
}

TEST(PngWriterTest, EmptyImageHoldsTheSingleEmptyLastBlock) {
  auto png = encode_rgba_png(5, 0, {});
  ASSERT_TRUE(png);
  std::size_t block = 8 + 25 + 8 + 2;
  // Nine bytes cover the block's five-byte header and the four-byte checksum.
  std::vector<std::uint8_t> stored(png->begin() + static_cast<std::ptrdiff_t>(block),
                                   png->begin() + static_cast<std::ptrdiff_t>(block + 9));
  // The empty last block, then the Adler-32 of nothing, 1.
  EXPECT_EQ(stored, (std::vector<std::uint8_t>{0x01, 0x00, 0x00, 0xFF, 0xFF, 0, 0, 0, 1}));
}

TEST(PngWriterTest, AZeroWidthOrAShortBufferIsRefused) {
  std::vector<std::uint8_t> pixels(2 * 3 * 4);
  // 2 x 3 pixels need 24 bytes; the full buffer passes, so the refusal of 23 below is due to
  // length alone.
  EXPECT_TRUE(encode_rgba_png(2, 3, pixels));
  EXPECT_FALSE(encode_rgba_png(0, 3, {}));
  EXPECT_FALSE(encode_rgba_png(2, 3, std::span(pixels).first(pixels.size() - 1)));
}

}  // namespace
}  // namespace quorvan::client_gui
