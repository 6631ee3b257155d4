/*
 * Writes the earlier client's two small text files into a temporary LOCALAPPDATA folder and checks
 * the region, route and game migration that read_legacy_choices takes from them. A second test
 * walks the relay region codes and checks the size and shape of the route list for each.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "client_gui/client_app.hpp"
#include "client_gui/relay_regions.hpp"
#include "testing/machine/scoped_environment.hpp"
#include "testing/machine/temporary_directory.hpp"

namespace quorvan::client_gui {
namespace {

TEST(LegacyChoicesTest, TheEarlierClientsFilesChooseRegionRouteAndGame) {
  struct Case {
    std::optional<std::string> route_file;
    std::optional<std::string> game_file;
    std::string region;
    std::optional<std::string> route;
    bool migrated;
  };
  // A route survives only with a region that is accepted and that it ends in: "mel,syd-mel,extra"
  // keeps syd-mel, while "mel,adl-syd" keeps just mel. A rejected region becomes sgp and drops its
  // route. Spaces around the game name are ignored.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "sgp", std::nullopt, false},
      {"mel,auto", std::nullopt, "mel", std::nullopt, false},
      {"mel,adl-syd", std::nullopt, "mel", std::nullopt, false},  // a route of another region
      {"mel,syd-mel,extra\n", std::nullopt, "mel", "syd-mel", false},
      {"MEL,syd-mel", std::nullopt, "sgp", std::nullopt, false},  // codes match exactly
      {"perth", "kestrin_legends", "perth", std::nullopt, true},
      {"fra,sgp-fra", " kestrin_legends ", "sgp", std::nullopt, true},
      {"dfw,mel-perth-dfw", "zilo", "dfw", "mel-perth-dfw", false},
  };
  for (const Case& c : cases) {
    testing::TemporaryDirectory local;
    testing::ScopedEnvironment environment;
    environment.set("LOCALAPPDATA", local.path().string());
    std::filesystem::create_directories(local.path() / "Quorvan");
    // The unnamed stream closes at the end of the statement, so the content is on disk before it
    // is read.
    if (c.route_file) std::ofstream(local.path() / "Quorvan" / "route.txt") << *c.route_file;
    if (c.game_file) std::ofstream(local.path() / "Quorvan" / "selected-game.txt") << *c.game_file;
    auto choices = read_legacy_choices();
    const std::string name = c.route_file.value_or("(none)") + " / " + c.game_file.value_or("(none)");
    EXPECT_EQ(choices.region, c.region) << name;
    EXPECT_EQ(choices.route, c.route) << name;
    EXPECT_EQ(choices.migrated_game, c.migrated) << name;
  }
}

TEST(RelayRegionsTest, EachExitRegionStartsWithItsDirectRouteAndEndsEveryRouteInItself) {
  // Walked in step with the region codes, so a new region needs its count here at the same
  // position.
  const std::size_t counts[] = {9, 9, 9, 9, 9, 12, 10, 10, 9};
  std::size_t i = 0;
  for (std::string_view region : relay_region_codes()) {
    auto routes = route_ids_for_exit_region(region);
    EXPECT_EQ(routes.size(), counts[i++]) << region;
    ASSERT_FALSE(routes.empty());
    EXPECT_EQ(routes.front(), region);
    for (std::string_view route : routes) {
      EXPECT_TRUE(route == region || route.ends_with("-" + std::string(region))) << route;
    }
    EXPECT_NE(region_city_name(region), "Unknown");
  }
  EXPECT_EQ(region_city_name("dfw"), "Corwen");
  // A numbered relay resolves to its city but is not an exit region, so its route list is empty.
  EXPECT_EQ(region_city_name("sgp02"), "Singapore (sgp02)");
  EXPECT_EQ(region_city_name("SYD"), "Unknown");
  EXPECT_TRUE(route_ids_for_exit_region("sgp02").empty());
}

}  // namespace
}  // namespace quorvan::client_gui
