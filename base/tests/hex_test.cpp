#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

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

TEST(Hex, ACodeIsWrittenWithItsDigitsOrAsNone) {
  const std::vector<std::pair<std::optional<std::uint32_t>, std::string_view>> cases = {
      {std::nullopt, "none"},
      {0u, "0x00000000"},
      {0xc0000022u, "0xc0000022"},
      {0x5u, "0x00000005"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(hex_or_none(value), text);
  EXPECT_EQ(hex_or_none(0x1fu, 2), "0x1f");
  EXPECT_EQ(hex_or_none(0x1234u, 2), "0x1234");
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
