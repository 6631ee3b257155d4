/*
 * Encodes frames into a byte buffer and takes them out again, with complete, partial and invalid
 * input.
 */
#include "platform/ipc/frame.hpp"

#include <gtest/gtest.h>

namespace quorvan::platform {
namespace {

TEST(Frame, RoundTripsFieldsWithAnyBytes) {
  // The explicit length keeps the zero byte inside the field, and 70000 bytes need a length wider
  // than 16 bits.
  Frame frame{"status", "", std::string("a\0b", 3), std::string(70000, 'x')};
  std::string buffer = encode_frame(frame) + encode_frame({"second"});
  auto first = take_frame(buffer);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first.value().has_value());
  EXPECT_EQ(*first.value(), frame);
  auto second = take_frame(buffer);
  ASSERT_TRUE(second.ok() && second.value().has_value());
  EXPECT_EQ(*second.value(), Frame{"second"});
  EXPECT_TRUE(buffer.empty());
}

TEST(Frame, WaitsForTheRestOfAFrame) {
  std::string whole = encode_frame({"control", "1"});
  // Cuts at nothing, inside the four-byte length and one byte before the end; the buffer must keep
  // its bytes so that later ones can complete the frame.
  for (std::size_t cut : {std::size_t{0}, std::size_t{3}, whole.size() - 1}) {
    std::string part = whole.substr(0, cut);
    auto taken = take_frame(part);
    ASSERT_TRUE(taken.ok());
    EXPECT_FALSE(taken.value().has_value()) << cut;
    EXPECT_EQ(part.size(), cut);
  }
}

TEST(Frame, RefusesOversizedAndMalformedFrames) {
  // Read as little-endian, the length is 0x7FFFFFFF; it is refused at once, without waiting for a
  // body.
  std::string oversized("\xFF\xFF\xFF\x7F", 4);
  EXPECT_EQ(take_frame(oversized).error().message, "frame too large");
  // A body of 4 bytes whose one field claims 9 bytes.
  std::string malformed("\x04\x00\x00\x00\x09\x00\x00\x00", 8);
  EXPECT_EQ(take_frame(malformed).error().message, "malformed frame");
}

}  // namespace
}  // namespace quorvan::platform
