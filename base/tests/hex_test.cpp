#include <gtest/gtest.h>

#include <string_view>
#include <utility>

#include "base/hex.hpp"

namespace quorvan::base {
namespace {

TEST(Hex, RoundTripsAndRefusesBadText) {
  std::vector<std::uint8_t> bytes = {0x00, 0x7f, 0xab, 0xff};
  EXPECT_EQ(hex_encode(bytes), "007fabff");
  auto back = hex_decode("007FABff");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, bytes);
  EXPECT_EQ(hex_decode("abc").error().message, "hex text has an odd length");
  EXPECT_EQ(hex_decode("zz").error().message, "hex text holds a character that is not a hex digit");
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
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Zm9", "base64 text length is not a multiple of four"},
      {"Zm9v!A==", "base64 text holds a character outside the alphabet"},
      {"Zh==", "base64 text has non-zero padding bits"},  // "h" leaves 4 set bits after "f"
      {"Zm9vYg=a", "base64 text holds a character outside the alphabet"},
  };
  for (const auto& [bad, reason] : cases) {
    auto decoded = base64_decode(bad);
    ASSERT_FALSE(decoded.ok()) << bad;
    EXPECT_EQ(decoded.error().message, reason) << bad;
  }
}

}  // namespace
}  // namespace quorvan::base
