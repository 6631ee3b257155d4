/*
 * Exercises the affinity functions on a bare RouteAffinity, with no route set or lock. The exact,
 * prefix and game-wide keys live side by side in it, and its mode and their precedence decide
 * which one a lookup returns.
 */
#include <gtest/gtest.h>

#include "route_set_fixture.hpp"

namespace quorvan::v1_data_plane {
namespace {

using testing::ip;

TEST(Affinity, LookupOrderIsExactThenGameWideThenPrefixInPrefixModeOnly) {
  RouteAffinity affinity;
  affinity.prefix_keys[destination_prefix(ip("198.51.100.1"))] = "pre";
  // The prefix entry covers this address, but the default mode does not consult it.
  EXPECT_FALSE(lookup_destination_address(affinity, ip("198.51.100.9")).has_value());
  affinity.mode = AffinityMode::related_prefix;
  // The IPv4-mapped form finds the entry stored from the plain IPv4 address.
  auto match = lookup_destination_address(affinity, ip("::ffff:198.51.100.9"));
  ASSERT_TRUE(match.has_value());
  EXPECT_EQ(match->region_key, "pre");
  EXPECT_EQ(match->kind, AffinityKind::prefix);
  // The mode is still related_prefix, so this shows the game-wide key beating a prefix that also
  // matches.
  affinity.game_wide_key = "wide";
  EXPECT_EQ(lookup_destination_address(affinity, ip("198.51.100.9"))->kind, AffinityKind::game_wide);
  affinity.exact_keys[ip("198.51.100.9")] = "exact";
  EXPECT_EQ(lookup_destination_address(affinity, ip("198.51.100.9"))->region_key, "exact");
}

TEST(Affinity, PrefixesAreThreeOctetsOrSixBytes) {
  EXPECT_EQ(destination_prefix(ip("198.51.100.9")), ip("198.51.100.0"));
  EXPECT_EQ(destination_prefix(ip("2001:db8:1:2:3::9")), ip("2001:db8:1::"));
  // Keeping six raw bytes here would give all zeros, so mapped addresses must be cut as IPv4.
  EXPECT_EQ(destination_prefix(ip("::ffff:198.51.100.9")), ip("198.51.100.0"));
}

TEST(Affinity, RememberKeepsAnotherRegionUnlessOverridingAPrefix) {
  RouteAffinity affinity;
  affinity.mode = AffinityMode::related_prefix;
  ASSERT_TRUE(remember_destination_affinity(affinity, ip("198.51.100.1"), "fra", false));
  EXPECT_EQ(affinity.prefix_keys.at(ip("198.51.100.0")), "fra");
  // The override flag does not replace an exact key that already names another region.
  EXPECT_FALSE(remember_destination_affinity(affinity, ip("198.51.100.1"), "ams", true));
  EXPECT_FALSE(remember_destination_affinity(affinity, ip("198.51.100.2"), "ams", false));
  EXPECT_TRUE(remember_destination_affinity(affinity, ip("198.51.100.2"), "ams", true));
  EXPECT_EQ(affinity.exact_keys.at(ip("198.51.100.2")), "ams");
  // The override stored an exact key for .2 alone; the shared prefix still points to fra.
  EXPECT_EQ(affinity.prefix_keys.at(ip("198.51.100.0")), "fra");
  EXPECT_FALSE(affinity.game_wide_key.has_value());
}

TEST(Affinity, GameWideModeTakesTheFirstKeyAndForgettingAllDropsIt) {
  RouteAffinity affinity;
  affinity.mode = AffinityMode::game_wide;
  ASSERT_TRUE(remember_destination_affinity(affinity, ip("198.51.100.1"), "fra", false));
  EXPECT_EQ(affinity.game_wide_key, "fra");
  EXPECT_FALSE(remember_destination_affinity(affinity, ip("203.0.113.1"), "ams", false));
  ASSERT_TRUE(remember_destination_affinity(affinity, ip("203.0.113.1"), "fra", false));
  EXPECT_EQ(forget_idle_destinations(affinity, AddressSet{ip("198.51.100.1")}), 1u);
  EXPECT_FALSE(affinity.prefix_keys.contains(ip("198.51.100.0")));
  EXPECT_EQ(affinity.game_wide_key, "fra");
  EXPECT_EQ(forget_idle_destinations(affinity, AddressSet{ip("203.0.113.1"), ip("192.0.2.1")}), 1u);
  EXPECT_FALSE(affinity.game_wide_key.has_value());
  EXPECT_TRUE(affinity.prefix_keys.empty());
}

}  // namespace
}  // namespace quorvan::v1_data_plane
