/*
 * Checks that required reports a failed result as a fatal failure and throws, and that on success
 * it hands back the held value.
 */
#include "testing/required.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvan::testing {
namespace {

base::Result<int> refused() { return base::fail("store refused"); }

void take_refused(std::string_view note, const char* want) {
  auto result = refused();
  try {
    (void)required(result, note);
  } catch (const RequiredResultFailed& failed) {
    EXPECT_STREQ(failed.what(), want);
    return;
  }
  // EXPECT_FATAL_FAILURE accepts exactly one failure, and a fatal one, so reaching this line fails
  // the test.
  ADD_FAILURE() << "a failed result went on";
}

TEST(Required, AFailedResultIsAFatalFailureWithItsTextAndEndsTheHelper) {
  EXPECT_FATAL_FAILURE(take_refused("", "store refused"), "store refused");
  EXPECT_FATAL_FAILURE(take_refused("opening", "opening: store refused"), "opening: store refused");
}

TEST(Required, GivesTheValueItself) {
  base::Result<std::string> made = std::string("made");
  // Bound by reference, so the append below lands in `made` itself.
  std::string& value = required(made);
  value += " here";
  EXPECT_EQ(*made, "made here");
  std::optional<int> present = 4;
  EXPECT_EQ(required(present), 4);
}

}  // namespace
}  // namespace quorvan::testing
