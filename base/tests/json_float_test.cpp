#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "base/json/record.hpp"

namespace quorvan::base::json {
namespace {

std::uint64_t bits(double d) {
  return std::bit_cast<std::uint64_t>(d);
}

// Reads `text`, writes what was read and reads that again: both reads must give `expected`.
void expect_round_trip(const std::string& text, double expected) {
  auto first = read_json<double>(text);
  ASSERT_TRUE(first.ok()) << text << ": " << first.error().text();
  EXPECT_EQ(bits(*first), bits(expected)) << text;
  std::string written = write_json(*first);
  auto second = read_json<double>(written);
  ASSERT_TRUE(second.ok()) << written << ": " << second.error().text();
  EXPECT_EQ(bits(*second), bits(expected)) << text << " written as " << written;
}

TEST(JsonFloat, HardDoublesReadToTheNearestAndRoundTrip) {
  struct Case {
    std::string text;
    double expected;
  };
  const Case cases[] = {
      {"9.68595478868183e-196", 0x1.219d30e7a26a0p-648},
      // Halfway between two doubles: ties go to the even significand.
      {"9007199254740993", 0x1.0000000000000p+53},
      {"9007199254740995", 0x1.0000000000002p+53},
      {"1.00000000000000011102230246251565404236316680908203125", 1.0},
      {"1.00000000000000011102230246251565404236316680908203126", 0x1.0000000000001p+0},
      {"123456789012345678901234567890", 0x1.8ee90ff6c373ep+96},
      // Subnormals and the edges of the range.
      {"2.4703282292062327e-324", 0.0},
      {"2.4703282292062328e-324", 0x0.0000000000001p-1022},
      {"5e-324", 0x0.0000000000001p-1022},
      {"4.35679146e-311", 0x0.00805284e6c9cp-1022},
      {"2.2250738585072009e-308", 0x0.fffffffffffffp-1022},
      {"2.2250738585072014e-308", 0x1.0000000000000p-1022},
      {"1.7976931348623157e308", 0x1.fffffffffffffp+1023},
      {"1.7976931348623158e308", 0x1.fffffffffffffp+1023},
      {"-1.7976931348623157e308", -0x1.fffffffffffffp+1023},
      // Seventeen significant digits.
      {"0.30000000000000004", 0x1.3333333333334p-2},
      {"8.988465674311579e307", 0x1.fffffffffffffp+1022},
      {"1e23", 0x1.52d02c7e14af6p+76},
      {"7.3177701707893310e15", 0x1.9ff792393edd3p+52},
      {"-0.0", -0.0},
  };
  for (const auto& c : cases) expect_round_trip(c.text, c.expected);
  // The shortest text that reads back is written, not a neighbour of it.
  EXPECT_EQ(write_json(0x1.219d30e7a26a0p-648), "9.68595478868183e-196");
}

TEST(JsonFloat, BeyondTheLargestFiniteIsRefusedAtItsEnd) {
  auto r = read_json<std::vector<double>>("[1.7976931348623159e308]");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "number out of range at line 1 column 23");
}

TEST(JsonFloat, RandomFiniteDoublesKeepTheirBitsThroughWriteAndRead) {
  std::mt19937_64 random(20261226);
  int checked = 0;
  while (checked < 20000) {
    double d = std::bit_cast<double>(random());
    if (!std::isfinite(d)) continue;
    ++checked;
    std::string written = write_json(d);
    auto back = read_json<double>(written);
    ASSERT_TRUE(back.ok()) << written;
    ASSERT_EQ(bits(*back), bits(d)) << written;
    ASSERT_EQ(write_json(*back), written);
  }
}

}  // namespace
}  // namespace quorvan::base::json
