/*
 * Checks by table how batch items are marked as superseded by a later, greater value, and which
 * strings count as short lowercase keys.
 */
#include "request_batch.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "connection_intent.hpp"

namespace quorvan::v1_client_service {
namespace {

TEST(RequestBatch, LaterGreaterValuesSupersede) {
  struct Case {
    const char* name;
    std::vector<BatchItem> batch;
    std::vector<std::pair<bool, std::size_t>> expect;  // superseded, newest (when superseded)
  };
  // In 5 7 7 the 5 names index 1, the first of the equal largest values, and the first 7 stays
  // unmarked because an equal value does not supersede. In 1 3 9 9 the 1 passes over the nearer 3
  // and names index 2. An item without a value is not marked.
  const std::vector<Case> cases = {
      {"5 7 7", {{5}, {7}, {7}}, {{true, 1}, {false, 0}, {false, 0}}},
      {"9 3", {{9}, {3}}, {{false, 0}, {false, 0}}},
      {"value, none, greater", {{4}, {std::nullopt}, {6}}, {{true, 2}, {false, 0}, {false, 0}}},
      {"none first", {{std::nullopt}, {1}}, {{false, 0}, {false, 0}}},
      {"one item", {{8}}, {{false, 0}}},
      {"largest not first", {{1}, {3}, {9}, {9}}, {{true, 2}, {true, 2}, {false, 0}, {false, 0}}},
  };
  for (const auto& c : cases) {
    const auto marks = mark_superseded_requests(c.batch, 0, c.batch.size());
    ASSERT_EQ(marks.size(), c.expect.size()) << c.name;
    for (std::size_t i = 0; i < marks.size(); ++i) {
      EXPECT_EQ(marks[i].superseded, c.expect[i].first) << c.name << " item " << i;
      if (c.expect[i].first) {
        EXPECT_EQ(marks[i].newest, c.expect[i].second) << c.name << " item " << i;
      }
    }
  }
  // A part of the batch still looks at every later item of the whole batch.
  const auto part = mark_superseded_requests({{2}, {1}, {5}}, 1, 2);
  // The range covers just the item 1, yet `newest` is 2: it indexes the whole batch, not the
  // range.
  ASSERT_EQ(part.size(), 1u);
  EXPECT_TRUE(part[0].superseded);
  EXPECT_EQ(part[0].newest, 2u);
}

TEST(RequestBatchDeathTest, ARangePastTheBatchAborts) {
  EXPECT_DEATH(mark_superseded_requests({{1}}, 0, 2), "request batch range beyond the batch");
}

TEST(ConnectionIntent, ShortKeys) {
  for (const char* good : {"abc123", "a", "0123456789abcdef"}) {
    EXPECT_TRUE(is_short_lowercase_key(good)) << good;
  }
  // Length decides one row: 16 characters pass above, these 17 letters fail.
  for (const char* bad : {"", "abC123", "ab-12", "\xc3\xa9t\xc3\xa9", "abcdefghijklmnopq", "a b"}) {
    EXPECT_FALSE(is_short_lowercase_key(bad)) << bad;
  }
}

}  // namespace
}  // namespace quorvan::v1_client_service
