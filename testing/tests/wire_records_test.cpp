#include <gtest/gtest.h>

#include "testing/wire/wire_records.hpp"

namespace {

// Route claims are read as the service reads a claims record on its own: no member path.
TEST(WireRecords, RouteClaimsReadWithTheServiceReader) {
  auto missing = quorvan::testing::decode_record("V1RouteClaims", R"({"version":2})");
  ASSERT_TRUE(missing.known_record);
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.error_text, "missing field `session_id` at line 1 column 13");
  auto nested = quorvan::testing::decode_record("V1RouteClaims", R"({"version":2,"path":[1]})");
  EXPECT_EQ(nested.error_text, "invalid type: integer `1`, expected a string at line 1 column 22");
}

}  // namespace
