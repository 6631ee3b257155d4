/*
 * Checks that the early-return macros hand back the first failure with its message intact or go on
 * with the unwrapped value, in a plain function and in a coroutine. Both readers share one
 * signature, so a single table of cases drives them.
 */
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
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
  // An empty text fails here on its terminating NUL, before text[1] could be read past the end.
  QUORVAN_TRY_ASSIGN(int tens, parse_digit(text[0]));
  QUORVAN_TRY(check_even(tens));
  QUORVAN_TRY_ASSIGN(int ones, parse_digit(text[1]));
  return tens * 10 + ones;
}

// The same in a coroutine, each step awaited.
boost::asio::awaitable<Result<int>> digit_later(char c) {
  co_return parse_digit(c);
}
boost::asio::awaitable<Result<int>> two_digits_later(const char* text) {
  auto first = co_await digit_later(text[0]);
  // An lvalue here and an rvalue below, so the macro is tried with both.
  QUORVAN_CO_TRY_ASSIGN(int tens, first);
  QUORVAN_CO_TRY(check_even(tens));
  auto second = co_await digit_later(text[1]);
  QUORVAN_CO_TRY_ASSIGN(int ones, std::move(second));
  co_return tens * 10 + ones;
}

Result<int> run_later(const char* text) {
  boost::asio::io_context io;
  std::optional<Result<int>> out;
  auto task = [&]() -> boost::asio::awaitable<void> {
    auto read = two_digits_later(text);
    out.emplace(co_await std::move(read));
  };
  // An escaping exception is dropped here; `out` then stays empty and the caller gets "not run".
  boost::asio::co_spawn(io, task, [](const std::exception_ptr&) {});
  io.run();
  return out ? std::move(*out) : Result<int>(fail("not run"));
}

TEST(Try, ReturnsTheFirstFailureOrGoesOn) {
  for (auto* read : {&two_digits, &run_later}) {
    auto ok = read("47");
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(*ok, 47);
    struct Case {
      const char* text;
      const char* message;
    };
    // One case per exit: "x7" stops at the first parse, "37" at the even check, "4y" at the second
    // parse.
    const Case cases[] = {{"x7", "not a digit: x"}, {"37", "odd"}, {"4y", "not a digit: y"}};
    for (const auto& c : cases) {
      auto r = read(c.text);
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().message, c.message);
    }
  }
}

}  // namespace
}  // namespace quorvan::base
