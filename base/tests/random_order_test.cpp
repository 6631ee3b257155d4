// A random-order wait's start: over many wake-ups each ready branch is taken about as often as
// its share of random starts that reach it first, so none starves another.
#include "base/random_order.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>

namespace quorvan::base {
namespace {

constexpr int kWakeUps = 2000;

TEST(RandomOrder, ReadyBranchesAreTakenAboutAsOftenAsTheirRandomStartsReachThem) {
  struct Case {
    const char* name;
    std::size_t branches;
    std::array<bool, 3> ready;
    // Per branch, the share of wake-ups it must win, in per cent: a generous bound around the
    // share of starts from which it is the first ready branch going on cyclically.
    std::array<std::pair<int, int>, 3> bounds;
  };
  const Case cases[] = {
      {"two branches both ready", 2, {true, true, false}, {{{35, 65}, {35, 65}, {0, 0}}}},
      {"three branches all ready", 3, {true, true, true}, {{{23, 43}, {23, 43}, {23, 43}}}},
      // A start at the middle branch goes on to the last: the last wins two starts in three.
      {"first and last ready", 3, {true, false, true}, {{{23, 43}, {0, 0}, {57, 77}}}},
      {"only the last ready", 3, {false, false, true}, {{{0, 0}, {0, 0}, {100, 100}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RandomOrder order;
    std::array<int, 3> wins{};
    for (int n = 0; n < kWakeUps; ++n) {
      const auto& r = c.ready;
      auto branch = c.branches == 2 ? order.first_ready({r[0], r[1]})
                                    : order.first_ready({r[0], r[1], r[2]});
      ASSERT_TRUE(branch.has_value());
      ASSERT_LT(*branch, c.branches);
      ASSERT_TRUE(r[*branch]);
      wins[*branch] += 1;
    }
    for (std::size_t b = 0; b < c.branches; ++b) {
      SCOPED_TRACE(::testing::Message() << "branch " << b);
      EXPECT_GE(wins[b] * 100, c.bounds[b].first * kWakeUps);
      EXPECT_LE(wins[b] * 100, c.bounds[b].second * kWakeUps);
    }
  }
}

TEST(RandomOrder, NoBranchReadyGivesNone) {
  RandomOrder order;
  for (int n = 0; n < 100; ++n) {
    EXPECT_FALSE(order.first_ready({false, false}).has_value());
    EXPECT_FALSE(order.first_ready({}).has_value());
  }
}

}  // namespace
}  // namespace quorvan::base
