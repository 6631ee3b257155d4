/*
 * Fixes which members of three game records must be present, which fall back to a default, and
 * what message a refusal gives. Each record can be read from a JSON object or from an array that
 * lists its members by position. Every table row goes through one helper that reads the text
 * directly and from a buffered value, and both routes must agree before the result is compared
 * with the expected message.
 */
#include <gtest/gtest.h>

#include <string>

#include "api_types/pipe/game_selection.hpp"
#include "support/command_fixtures.hpp"

namespace quorvan::api_types {
namespace {

// The message of reading `text` as T, the same from the text and from its buffered value.
template <class T>
std::string outcome(std::string_view text) {
  // The messages compared here carry no line or column, so the two routes can be held to the same
  // string. A mismatch is recorded without ending the test, and the result of the direct reading
  // is returned.
  auto both = testing::read_both<T>(text);
  std::string from_text = both.text ? "ok" : both.text.error().message;
  std::string buffered = both.buffered ? "ok" : both.buffered.error().message;
  EXPECT_EQ(from_text, buffered) << text;
  return from_text;
}

struct Case {
  std::string text;
  // Either "ok" or the full refusal message.
  std::string expect;
};

// Every required member is refused when absent and counted in a short array; a defaulted one
// takes its default.
TEST(GameSelectionRecords, ProcessMatcherPresenceAndShortArrays) {
  // Only the executable is required, so an array of one element is complete. Null stands for
  // absence in the optional strings, but the two lists refuse it: they may be left out, not set to
  // null.
  const Case cases[] = {
      {R"({})", "missing field `executable`"},
      {R"({"publisher":"P"})", "missing field `executable`"},
      {"[]", "invalid length 0, expected struct ProcessMatcher with 6 elements"},
      {R"(["g.exe"])", "ok"},
      {R"({"executable":"g.exe","publisher":null,"path_contains":null,"parent_executable":null})",
       "ok"},
      {R"({"executable":"g.exe","command_line_contains":null})",
       "invalid type: null, expected a sequence"},
      {R"({"executable":"g.exe","command_line_excludes":null})",
       "invalid type: null, expected a sequence"},
      {R"({"executable":"a","executable":"a"})", "duplicate field `executable`"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<ProcessMatcher>(c.text), c.expect) << c.text;
  auto one = base::json::read_json<ProcessMatcher>(R"(["g.exe"])");
  auto object = base::json::read_json<ProcessMatcher>(R"({"executable":"g.exe"})");
  ASSERT_TRUE(one.ok());
  ASSERT_TRUE(object.ok());
  // The short array and the object with one key must give equal records, so position 0 is the
  // executable and the other five members take the same defaults.
  EXPECT_EQ(*one, *object);
  EXPECT_TRUE(one->command_line_contains.empty());
  EXPECT_FALSE(one->publisher.has_value());
}

TEST(GameSelectionRecords, GameSelectionPresenceAndShortArrays) {
  // All three members are required, so an array is refused until it has three elements, and the
  // message gives the length it found. A capital "Slug" does not count as the slug, and an unknown
  // member is skipped with whatever it nests.
  const Case cases[] = {
      {R"({"display_name":"D","process_matchers":[]})", "missing field `slug`"},
      {R"({"Slug":"s","process_matchers":[]})", "missing field `slug`"},
      {R"({"slug":"s","process_matchers":[]})", "missing field `display_name`"},
      {R"({"slug":"s","display_name":"D"})", "missing field `process_matchers`"},
      {"[]", "invalid length 0, expected struct V1GameSelection with 3 elements"},
      {R"(["s"])", "invalid length 1, expected struct V1GameSelection with 3 elements"},
      {R"(["s","D"])", "invalid length 2, expected struct V1GameSelection with 3 elements"},
      {R"(["s","D",[]])", "ok"},
      {R"({"slug":"s","display_name":null,"process_matchers":[]})",
       "invalid type: null, expected a string"},
      {R"({"slug":"s","display_name":"D","process_matchers":[],"other":{"x":[1]}})", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<V1GameSelection>(c.text), c.expect) << c.text;
}

TEST(GameSelectionRecords, WatchedGamePresenceAndShortArrays) {
  // The first two members are required and the other two have defaults, so ["s",[]] is complete
  // while ["s"] stops at length 1. A default covers a missing member only: null for "hold" or
  // "verified_paths" is a type error.
  const Case cases[] = {
      {R"({"process_matchers":[]})", "missing field `slug`"},
      {R"({"slug":"s"})", "missing field `process_matchers`"},
      {"[]", "invalid length 0, expected struct V1WatchedGame with 4 elements"},
      {R"(["s"])", "invalid length 1, expected struct V1WatchedGame with 4 elements"},
      {R"(["s",[]])", "ok"},
      {R"({"slug":"s","process_matchers":[],"hold":null})", "invalid type: null, expected a boolean"},
      {R"({"slug":"s","process_matchers":[],"hold":1})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"slug":"s","process_matchers":[],"verified_paths":null})",
       "invalid type: null, expected a sequence"},
      {R"({"slug":"s","process_matchers":[],"hold":false,"hold":false})",
       "duplicate field `hold`"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<V1WatchedGame>(c.text), c.expect) << c.text;
  auto two = base::json::read_json<V1WatchedGame>(R"(["s",[{"executable":"g.exe"}]])");
  ASSERT_TRUE(two.ok());
  EXPECT_TRUE(two->verified_paths.empty());
  EXPECT_FALSE(two->hold);
  // Fatal, because the next line indexes the first matcher.
  ASSERT_EQ(two->process_matchers.size(), 1u);
  EXPECT_EQ(two->process_matchers[0].executable, "g.exe");
}

}  // namespace
}  // namespace quorvan::api_types
