/*
 * Fixes the JSON text of the client's saved settings and of the game selection that the route
 * service reads. Writers fill a string that is compared whole, then that text goes through the
 * matching reader, so a changed key order, default or omitted member shows up here. The two
 * readers differ on purpose of contract: unknown keys are skipped in the saved settings but
 * refused in a selection. Refusals are checked by their exact message. The remaining tests cover
 * comparing two selections and writing a set of strings.
 */
#include "client_core/games/saved_library.hpp"

#include <gtest/gtest.h>

#include <string>

#include "api_types/pipe/gen2_pipe.hpp"

namespace quorvan::client_core {
namespace {

using api_types::V1Gen2SelectedGame;

// The spaces around the braces are accepted too. Defaults are written out in full, not left out,
// so an empty object comes back as text with all seven keys.
TEST(AutoRoutingSettings, AnEmptyObjectGivesRoutingOnAndNothingSaved) {
  auto read = read_auto_routing_settings(" {} ");
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_TRUE(read->routing_enabled);
  EXPECT_TRUE(read->automatic);
  EXPECT_FALSE(read->paused);
  EXPECT_FALSE(read->start_with_windows);
  EXPECT_FALSE(read->start_with_windows_chosen);
  EXPECT_TRUE(read->games.empty());
  EXPECT_TRUE(read->direct_instances.empty());
  std::string out;
  write_auto_routing_settings(*read, out);
  EXPECT_EQ(out,
            R"({"routing_enabled":true,"automatic":true,"paused":false,"start_with_windows":false,)"
            R"("start_with_windows_chosen":false,"games":{},"direct_instances":[]})");
}

// Games by slug in byte order, a saved game without a route choice starting at "enabled", a
// location without a publisher keeping its key; what is written reads back equal.
TEST(AutoRoutingSettings, WritesInItsKeyOrderAndReadsBackEqual) {
  AutoRoutingSettings settings;
  settings.paused = true;
  settings.games["b"] = SavedGame{};
  // Members are given by position: route city, relay path, enabled, added time, locations.
  // Reordering the struct would change what this line means. The game is added after "b" but must
  // be written before it.
  settings.games["a"] = SavedGame{"fra", {"r1", "r2"}, false, 7, {}};
  // Indexing an absent slug creates a default game first, which is why the text shows "_x" as
  // enabled with added_unix 0. Its empty publisher is written as null, whereas an absent route
  // city is left out altogether.
  settings.games["_x"].locations.push_back(
      VerifiedLocation{"C:\\G\\x.exe", std::nullopt, LocationSource::confirmed, 9});
  settings.direct_instances.push_back(Instance{"a", 4, 5});
  std::string out;
  write_auto_routing_settings(settings, out);
  // Inside these raw strings a double backslash is two characters, the JSON escape of the single
  // backslash that the ordinary literal above puts in the path. "_x" comes first because the byte
  // of "_" (0x5F) is below that of "a" (0x61).
  EXPECT_EQ(out,
            R"({"routing_enabled":true,"automatic":true,"paused":true,"start_with_windows":false,)"
            R"("start_with_windows_chosen":false,"games":{"_x":{"enabled":true,"added_unix":0,)"
            R"("locations":[{"path":"C:\\G\\x.exe","publisher":null,"source":"confirmed",)"
            R"("verified_unix":9}]},"a":{"route_city":"fra","relay_path":["r1","r2"],)"
            R"("enabled":false,"added_unix":7,"locations":[]},"b":{"enabled":true,)"
            R"("added_unix":0,"locations":[]}},"direct_instances":[{"slug":"a","pid":4,)"
            R"("created":5}]})");
  auto read = read_auto_routing_settings(out);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, settings);
}

TEST(AutoRoutingSettings, ReadingRulesOfTheTree) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;  // empty: reads
  };
  // The first case also shows what may be missing: its location has no publisher or verified_unix
  // and its game no enabled flag, yet it reads. A location's path and source, and an instance's
  // created, have no default. 4294967296 is 2^32, one more than a u32 holds. Null does not stand
  // for an absent switch: it is an error even where leaving the key out gives the default.
  const Case cases[] = {
      {"unknown keys at every level are skipped",
       R"({"extra":[{"deep":1}],"games":{"a":{"x":1,"locations":[{"path":"p","source":"publisher","y":null}]}},)"
       R"("direct_instances":[{"slug":"a","pid":1,"created":2,"z":true}]})",
       ""},
      {"a location without a source",
       R"({"games":{"a":{"locations":[{"path":"p"}]}}})", "missing field `source`"},
      {"a location without a path",
       R"({"games":{"a":{"locations":[{"source":"confirmed"}]}}})", "missing field `path`"},
      {"a source outside its words",
       R"({"games":{"a":{"locations":[{"path":"p","source":"signed"}]}}})",
       "unknown variant `signed`, expected `publisher` or `confirmed`"},
      {"an instance without created", R"({"direct_instances":[{"slug":"a","pid":1}]})",
       "missing field `created`"},
      {"a pid beyond 32 bits",
       R"({"direct_instances":[{"slug":"a","pid":4294967296,"created":1}]})",
       "invalid value: integer `4294967296`, expected u32"},
      {"a switch given twice", R"({"paused":true,"paused":false})", "duplicate field `paused`"},
      {"a defaulted switch given null", R"({"automatic":null})",
       "invalid type: null, expected a boolean"},
  };
  for (const auto& c : cases) {
    auto read = read_auto_routing_settings(c.text);
    if (c.expected.empty()) {
      // The streamed part runs only when the expectation fails, so error() is not called on a
      // successful read.
      EXPECT_TRUE(read) << c.name << ": " << read.error().text();
    } else {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error().message, c.expected) << c.name;
    }
  }
}

// Repeated slugs are treated unlike repeated switches, which are refused as duplicate fields. Here
// both checked values come from the second entry.
TEST(AutoRoutingSettings, ASlugGivenTwiceKeepsTheLaterGame) {
  auto read = read_auto_routing_settings(
      R"({"games":{"a":{"added_unix":1},"a":{"added_unix":2,"enabled":false}}})");
  ASSERT_TRUE(read) << read.error().text();
  ASSERT_EQ(read->games.size(), 1u);
  EXPECT_EQ(read->games.at("a").added_unix, 2u);
  EXPECT_FALSE(read->games.at("a").enabled);
}

// The route service reads what the client writes, and refuses a key it does not know.
TEST(SelectedGame, WrittenWithoutAnAbsentRouteChoiceAndReadByTheService) {
  // The first game has no city and an empty relay path, and both keys are left out; its empty
  // verified_paths is still written as [].
  const std::vector<std::pair<V1Gen2SelectedGame, std::string>> cases = {
      {{"s", std::nullopt, {}, {}}, R"({"slug":"s","verified_paths":[]})"},
      {{"s", "fra", {"r1"}, {"C:\\g.exe"}},
       R"({"slug":"s","route_city":"fra","relay_path":["r1"],"verified_paths":["C:\\g.exe"]})"},
  };
  for (const auto& [game, expected] : cases) {
    std::string out;
    write_v1_gen2_selected_game(game, out);
    EXPECT_EQ(out, expected);
    // The reader takes a whole selection, so the single game is wrapped in a revision and a games
    // array before it is read.
    auto read = api_types::read_v1_gen2_selection_json(R"({"revision":1,"games":[)" + out + "]}");
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_TRUE(selected_games_equal(read->games, {game}));
  }
  // "enabled" is a valid key of a game in the saved settings, so an object in that form cannot be
  // sent as a selected game unchanged.
  auto refused = api_types::read_v1_gen2_selection_json(
      R"({"revision":1,"games":[{"slug":"s","verified_paths":[],"enabled":true}]})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "unknown field `enabled`, expected one of `slug`, `route_city`, `relay_path`, "
            "`verified_paths`");
}

TEST(SelectedGame, EqualityGoesPositionByPositionOverEveryMember) {
  // The first game has each member filled and the second only its slug, so a change can be tried
  // both on a present and on an absent value.
  const std::vector<V1Gen2SelectedGame> base = {{"a", "fra", {"r1"}, {"p"}}, {"b", {}, {}, {}}};
  // Copies the base before changing it, so each comparison below differs from the base by one edit
  // only.
  auto changed = [&](auto change) {
    auto other = base;
    change(other);
    return other;
  };
  EXPECT_TRUE(selected_games_equal(base, base));
  EXPECT_FALSE(selected_games_equal(base, {base[0]}));
  EXPECT_FALSE(selected_games_equal(base, {base[1], base[0]}));
  EXPECT_FALSE(selected_games_equal(base, changed([](auto& g) { g[0].slug = "A"; })));
  EXPECT_FALSE(selected_games_equal(base, changed([](auto& g) { g[0].route_city.reset(); })));
  // An absent city and an empty one are different values; treating them alike would hide a change
  // of route choice.
  EXPECT_FALSE(selected_games_equal(base, changed([](auto& g) { g[1].route_city = ""; })));
  EXPECT_FALSE(selected_games_equal(base, changed([](auto& g) { g[0].relay_path.push_back("r2"); })));
  EXPECT_FALSE(selected_games_equal(base, changed([](auto& g) { g[0].verified_paths[0] = "q"; })));
}

TEST(StringSet, WrittenInByteOrderEachOnce) {
  std::string out;
  // Capitals sort before "_" and "_" before small letters (0x42, 0x5F, 0x61), and "a" comes before
  // the longer "ab". The repeated "a" is written once.
  write_string_set({"b", "a", "_x", "a", "ab", "B"}, out);
  EXPECT_EQ(out, R"(["B","_x","a","ab","b"])");
  out.clear();
  write_string_set({}, out);
  EXPECT_EQ(out, "[]");
}

}  // namespace
}  // namespace quorvan::client_core
