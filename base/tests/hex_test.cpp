#include <gtest/gtest.h>

#include "base/hex.hpp"

namespace quorvan::base {
namespace {

TEST(Hex, RoundTripsAndRefusesBadText) {
  std::vector<std::uint8_t> bytes = {0x00, 0x7f, 0xab, 0xff};
  EXPECT_EQ(hex_encode(bytes), "007fabff");
  auto back = hex_decode("007FABff");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, bytes);
  EXPECT_FALSE(hex_decode("abc").ok());
  EXPECT_FALSE(hex_decode("zz").ok());
}

TEST(Base64, RoundTripsEveryTailLength) {
  for (std::string text : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    auto back = base64_decode(base64_encode(bytes));
    ASSERT_TRUE(back.ok()) << text;
    EXPECT_EQ(*back, bytes);
  }
  EXPECT_EQ(base64_encode(std::vector<std::uint8_t>{'f', 'o', 'o', 'b'}), "Zm9vYg==");
}

TEST(Base64, RefusesMalformedText) {
  for (std::string_view bad : {"Zm9", "Zm9v!A==", "Zh==", "Zm9vYg=a"}) {
    EXPECT_FALSE(base64_decode(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace quorvan::base
