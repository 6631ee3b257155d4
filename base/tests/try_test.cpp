#include <gtest/gtest.h>

#include <string>

#include "base/try.hpp"

namespace quorvan::base {
namespace {

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return fail(std::string("not a digit: ") + c);
  return c - '0';
}

Status check_even(int n) {
  if (n % 2 != 0) return fail("odd");
  return {};
}

// Two digits as a number, the first of them even; the first failure is returned as it is.
Result<int> two_digits(const char* text) {
  QUORVAN_TRY_ASSIGN(int tens, parse_digit(text[0]));
  QUORVAN_TRY(check_even(tens));
  QUORVAN_TRY_ASSIGN(int ones, parse_digit(text[1]));
  return tens * 10 + ones;
}

TEST(Try, ReturnsTheFirstFailureOrGoesOn) {
  auto ok = two_digits("47");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 47);
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {{"x7", "not a digit: x"}, {"37", "odd"}, {"4y", "not a digit: y"}};
  for (const auto& c : cases) {
    auto r = two_digits(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message, c.message);
  }
}

}  // namespace
}  // namespace quorvan::base
