/*
 * Covers the settings file from its text to the operations on its contents. Parsing and formatting
 * are tested as a pair, because what is written must read back to the same value and keep keys
 * that the client does not know. Normalisation then repairs values that parse but break the rules
 * on slugs, lengths and counts. The remaining tests change settings in memory through the library
 * and saved-game functions, which apply similar bounds as they go, and end with the delays between
 * routing attempts.
 */
#include "client_core/settings/client_settings.hpp"

#include <gtest/gtest.h>

#include <string>

#include "client_core/games/library_operations.hpp"
#include "client_core/games/saved_games.hpp"
#include "client_core/settings/settings_normalisation.hpp"

namespace quorvan::client_core {
namespace {

// Compared byte for byte, so key order, two-space indents and the missing final newline all
// matter. A new default field changes this text as well.
constexpr std::string_view kVersionOnlyWritten = R"({
  "version": 1,
  "selected_game": null,
  "favourites": [],
  "recents": [],
  "games": {},
  "app": {
    "show_diagnostics": false,
    "show_destinations": true,
    "library_sort": "favourites",
    "library_sort_chosen": false
  },
  "auto_routing": {
    "routing_enabled": true,
    "automatic": true,
    "paused": false,
    "start_with_windows": false,
    "start_with_windows_chosen": false,
    "games": {},
    "direct_instances": []
  }
})";

TEST(ClientSettingsFile, AVersionAloneReadsAsTheDefaultsAndIsWrittenInTheCanonicalLayout) {
  auto read = parse_client_settings("{\"version\" :1}\n");
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, ClientSettings{});
  EXPECT_EQ(format_client_settings(*read), kVersionOnlyWritten);
  // Writing what was just written must change nothing, or the file would drift with each save.
  auto again = parse_client_settings(kVersionOnlyWritten);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(format_client_settings(*again), kVersionOnlyWritten);
}

TEST(ClientSettingsFile, ReadingRules) {
  struct Case {
    const char* name;
    std::string text;
    // The text is matched exactly when the case must fail.
    std::string expected;  // empty: reads
  };
  // Structures can also be given by position, and a mode as an object with a null value. A
  // repeated known key is an error, while an unknown key inside "app" is accepted.
  const Case cases[] = {
      {"an empty object", "{}", "missing field `version`"},
      {"the version twice", R"({"version":1,"version":1})", "duplicate field `version`"},
      {"a list given null", R"({"version":1,"favourites":null})",
       "invalid type: null, expected a sequence"},
      {"a recent game by position", R"({"version":1,"recents":[["abc",5]]})", ""},
      {"a short recent game", R"({"version":1,"recents":[["abc"]]})",
       "invalid length 1, expected struct RecentGame with 2 elements"},
      {"a mode as a unit object", R"({"version":1,"games":{"g":{"mode":{"manual":null}}}})", ""},
      {"a mode outside its words", R"({"version":1,"games":{"g":{"mode":"fixed"}}})",
       "unknown variant `fixed`, expected `automatic` or `manual`"},
      {"a negative time", R"({"version":1,"recents":[{"slug":"a","last_used_unix":-1}]})",
       "invalid value: integer `-1`, expected u64"},
      {"an unknown application key", R"({"version":1,"app":{"theme":"dark"}})", ""},
      {"text after the object", "{\"version\":1} x", "trailing characters"},
      {"an array root", "[1]", "invalid type: sequence, expected struct ClientSettings"},
  };
  for (const auto& c : cases) {
    auto read = parse_client_settings(c.text);
    if (c.expected.empty()) {
      EXPECT_TRUE(read) << c.name << ": " << read.error().text();
    } else {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error().message, c.expected) << c.name;
      // Errors about a value, such as an unknown mode, must carry a position just as syntax errors
      // do.
      EXPECT_TRUE(read.error().has_position()) << c.name;
    }
  }
}

TEST(ClientSettingsFile, UnknownRootKeysSurviveInCanonicalFormAfterTheKnownOnes) {
  // Both "zeta" and the inner "b" appear twice. For unknown keys the last value wins, whereas a
  // repeated known key is refused.
  auto read = parse_client_settings(
      R"({"zeta":1e3,"version":1,"theme":{"b":1,"a":2.50,"b":[true]},"zeta":-4})");
  ASSERT_TRUE(read) << read.error().text();
  const std::string written = format_client_settings(*read);
  // The tail runs from "theme" to the end of the text, so comparing it whole also proves that no
  // known key follows. Keys are sorted at both levels: "theme" comes before "zeta" although it was
  // read after it.
  const auto tail = written.substr(written.find("\n  \"theme\""));
  EXPECT_EQ(tail, R"(
  "theme": {
    "a": 2.5,
    "b": [
      true
    ]
  },
  "zeta": -4
})");
  auto back = parse_client_settings(written);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, *read);
}

TEST(ClientSettingsFile, AFloatThatWasAnExponentIsWrittenAsADecimal) {
  auto read = parse_client_settings(R"({"version":1,"n":1e3,"s":"a\"\\\n"})");
  ASSERT_TRUE(read) << read.error().text();
  const std::string written = format_client_settings(*read);
  // The ".0" keeps the number a float when it is read again. The closing brace in the pattern
  // shows that "s" is the last key.
  EXPECT_NE(written.find("\"n\": 1000.0,\n  \"s\": \"a\\\"\\\\\\n\"\n}"), std::string::npos)
      << written;
}

TEST(SettingsNormalisation, RepairsWhatTheRulesRefuse) {
  ClientSettings s;
  // A slug with a capital is dropped, not lowered, here and in the favourites, the pinned exit and
  // the game map.
  s.selected_game = "Zilo";
  s.favourites = {"abc", "ABC", "abc", "d-e"};
  // The names run from g0 to g12 and then g0 again with time 87. The repeat goes and the first g0
  // keeps 100, which leaves 13. The cut to 12 then drops g12.
  for (int i = 0; i < 14; ++i) s.recents.push_back({"g" + std::to_string(i % 13), 100u - i});
  GameSettings& g = s.games["zilo"];
  g.pinned_exit = "Syd";
  g.default_region = "abcdefghijklmnopq";  // 17 characters
  g.preferred_ingress = "syd-gen2.prod-01";
  // The first 32 are kept in their order, x0 to x31.
  for (int i = 0; i < 40; ++i) g.excluded_exits.push_back("x" + std::to_string(i));
  s.games["Bad"] = GameSettings{};
  // library_sort_chosen is left at its default of false, and the sort ends up as favourites again.
  s.app.library_sort = LibrarySort::name;
  SavedGame& saved = s.auto_routing.games["zilo"];
  // The first name is replaced by its newer form in the result, while "abc" passes through
  // unchanged.
  saved.relay_path = {"syd01-v1-owner-01", "abc"};
  // Four records of one file leave a single one. The first is kept, even though the last is
  // confirmed and has a later time.
  saved.locations = {{"c:\\g\\zilo.exe", std::nullopt, LocationSource::publisher, 1},
                     {"C:\\g\\zilo.exe", std::nullopt, LocationSource::publisher, 2},
                     {"c:/g/zilo.exe", std::nullopt, LocationSource::publisher, 3},
                     {"c:\\g\\zilo.exe", std::nullopt, LocationSource::confirmed, 4}};
  // The repeated entry and the one with a zero are removed, and the rest come out sorted.
  s.auto_routing.direct_instances = {{"b", 1, 1}, {"a", 0, 1}, {"a", 2, 2}, {"b", 1, 1}};

  normalize_client_settings(s);
  EXPECT_FALSE(s.selected_game);
  EXPECT_EQ(s.favourites, (std::vector<std::string>{"abc", "d-e"}));
  ASSERT_EQ(s.recents.size(), 12u);
  EXPECT_EQ(s.recents.front(), (RecentGame{"g0", 100}));
  EXPECT_EQ(s.recents.back().slug, "g11");
  EXPECT_FALSE(s.games.contains("Bad"));
  const GameSettings& kept = s.games.at("zilo");
  EXPECT_FALSE(kept.pinned_exit);
  EXPECT_FALSE(kept.default_region);
  EXPECT_EQ(kept.preferred_ingress, "syd-gen2.prod-01");
  ASSERT_EQ(kept.excluded_exits.size(), 32u);
  EXPECT_EQ(kept.excluded_exits.back(), "x31");
  EXPECT_EQ(s.app.library_sort, LibrarySort::favourites);
  const SavedGame& saved_after = s.auto_routing.games.at("zilo");
  EXPECT_EQ(saved_after.relay_path, (std::vector<std::string>{"syd-gen2-prod-01", "abc"}));
  ASSERT_EQ(saved_after.locations.size(), 1u);
  EXPECT_EQ(saved_after.locations[0].verified_unix, 1u);
  EXPECT_EQ(s.auto_routing.direct_instances,
            (std::vector<Instance>{{"a", 2, 2}, {"b", 1, 1}}));
}

TEST(SettingsNormalisation, MapsKeepTheirSmallestValidSlugs) {
  ClientSettings s;
  // Starting at 1000 gives every name four digits, so text order agrees with number order. Of
  // g1000 to g2000 the largest, g2000, is the one that goes. The saved games below lose s164 in
  // the same way.
  for (int i = 0; i < 1001; ++i) s.games["g" + std::to_string(1000 + i)];
  for (int i = 0; i < 65; ++i) s.auto_routing.games["s" + std::to_string(100 + i)];
  normalize_client_settings(s);
  EXPECT_EQ(s.games.size(), 1000u);
  EXPECT_FALSE(s.games.contains("g2000"));
  EXPECT_EQ(s.auto_routing.games.size(), 64u);
  EXPECT_FALSE(s.auto_routing.games.contains("s164"));
}

TEST(LibraryOperations, RecentsAndFavourites) {
  ClientSettings s;
  for (int i = 0; i < 12; ++i) record_recent_game(s, "g" + std::to_string(i), i);
  // The newest comes first, so the list begins g11, g10, g9. Using g9 again moves it to the front
  // with its new time and does not lengthen the list.
  record_recent_game(s, "g9", 50);  // third from the front
  EXPECT_EQ(s.recents.front(), (RecentGame{"g9", 50}));
  EXPECT_EQ(s.recents.size(), 12u);
  // The list is full at 12, so the new game pushes out the oldest, g0, and g1 becomes the last.
  record_recent_game(s, "new", 60);
  EXPECT_EQ(s.recents.size(), 12u);
  EXPECT_EQ(s.recents.back().slug, "g1");
  const auto before = s.recents;
  // An empty slug, one of 65 characters and one with a capital are ignored without disturbing the
  // list.
  for (const std::string& bad : {std::string(), std::string(65, 'a'), std::string("Cap")}) {
    record_recent_game(s, bad, 70);
  }
  EXPECT_EQ(s.recents, before);

  std::vector<std::string> favourites = {"Old", "a", "b"};
  toggle_favourite_game(favourites, "Old");  // removing needs no valid slug
  toggle_favourite_game(favourites, "a");
  // The second toggle adds "a" again at the end, which is why it now follows "b".
  toggle_favourite_game(favourites, "a");
  EXPECT_EQ(favourites, (std::vector<std::string>{"b", "a"}));
  // The repeated names do not matter here. What stops "g" from being added is the count of 1000.
  std::vector<std::string> full(1000, "f");
  toggle_favourite_game(full, "g");
  EXPECT_EQ(full.size(), 1000u);
}

TEST(LibraryOperations, GamePreferences) {
  ClientSettings s;
  // The reference points at the stored entry, so the changes below are made in the settings
  // themselves.
  GameSettings& inserted = get_or_insert_game_settings(s, "zilo");
  EXPECT_TRUE(inserted.standby);
  EXPECT_EQ(inserted.mode, RouteMode::automatic);
  inserted.default_region = "syd";
  inserted.pinned_exit = "fra";
  inserted.excluded_exits = {"FRA"};
  // Exits are compared with their letter case, so "FRA" does not clash with "fra". An empty result
  // means that there is no conflict.
  EXPECT_FALSE(check_pinned_exit_not_excluded(inserted));
  inserted.excluded_exits.push_back("fra");
  EXPECT_EQ(check_pinned_exit_not_excluded(inserted), "The pinned exit is also excluded.");
  reset_game_route_preferences(inserted);
  // The reset clears the pinned and excluded exits but leaves the default region alone.
  EXPECT_EQ(inserted.default_region, "syd");
  EXPECT_FALSE(inserted.pinned_exit);
  EXPECT_TRUE(inserted.excluded_exits.empty());
  EXPECT_EQ(game_settings_or_default(s, "other"), GameSettings{});
}

TEST(SavedGames, PlainExecutablePaths) {
  // Unlike is_drive_exe_path, this check accepts a network share. The length is counted in bytes
  // for the whole path: 3 for the drive, 1017 letters and 4 for the extension make 1024, which
  // passes, and one more letter fails. The last literal is split because "b" would be read as part
  // of the \x85 escape.
  const std::pair<std::string, bool> cases[] = {
      {"C:\\Games\\x.exe", true},
      {"C:\\Games\\x.EXE", false},
      {"C:\\Games\\..\\x.exe", false},
      {"\\\\server\\share\\x.exe", true},
      {"C:x.exe", false},
      {"C:\\" + std::string(1018, 'a') + ".exe", false},  // 1,025 bytes
      {"C:\\" + std::string(1017, 'a') + ".exe", true},
      {"C:\\a\tb.exe", false},
      {"C:\\a\xC2\x85" "b.exe", false},  // a C1 control
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(is_plain_exe_path(path), expected) << path;
}

TEST(SavedGames, LocationsAreNormalisedUniqueAndBounded) {
  AutoRoutingSettings a;
  EXPECT_FALSE(add_saved_game(a, "Bad", 1));
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(add_saved_game(a, "g" + std::to_string(i), 1));
  EXPECT_FALSE(add_saved_game(a, "g64", 1));
  // The list is full, but a game that is already saved still succeeds because it needs no new
  // place.
  EXPECT_TRUE(add_saved_game(a, "g0", 1));

  ProcessFacts facts;
  facts.path = "D:/Games/Game.exe";
  facts.publisher = std::string(129, 'p');
  remember_verified_location(a, "g0", facts, LocationSource::publisher, 5);
  std::string accented;
  // Each "é" takes two bytes, so the publisher is 128 bytes long and must be kept whole. The one
  // before it had 129.
  for (int i = 0; i < 64; ++i) accented += "\xC3\xA9";
  facts.publisher = accented;
  remember_verified_location(a, "g0", facts, LocationSource::confirmed, 6);
  // The reference stays usable through the calls below because they change this game's list and do
  // not remove the game.
  auto& locations = a.games.at("g0").locations;
  ASSERT_EQ(locations.size(), 1u);
  EXPECT_EQ(locations[0], (VerifiedLocation{"d:\\games\\game.exe", accented,
                                            LocationSource::confirmed, 6}));
  // Eight more paths would make nine. The limit is eight, so the oldest, game.exe, gives way and
  // 0.exe moves to the front.
  for (int i = 0; i < 8; ++i) {
    facts.path = "c:\\g\\" + std::to_string(i) + ".exe";
    remember_verified_location(a, "g0", facts, LocationSource::publisher, 10 + i);
  }
  ASSERT_EQ(locations.size(), 8u);
  EXPECT_EQ(locations.front().path, "c:\\g\\0.exe");
  // The path is normalised before the search, so another spelling finds the record. The second
  // call returns false because nothing is left to remove.
  EXPECT_TRUE(forget_verified_location(a, "g0", "C:/G/0.exe"));
  EXPECT_FALSE(forget_verified_location(a, "g0", "C:/G/0.exe"));
  EXPECT_FALSE(forget_verified_location(a, "none", "c:\\g\\1.exe"));
}

TEST(SavedGames, RunningProcessLocationNamesTheInstancesExecutable) {
  api_types::V1WatchStatus watch;
  watch.running.push_back({"zilo", 7, 9, "C:\\G\\Zilo.exe", "Pub", true});
  auto facts = running_process_location(watch, {"zilo", 7, 9});
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->executable, "Zilo.exe");
  EXPECT_EQ(facts->publisher, "Pub");
  // The slug and the first number agree, but one differing number is enough to make it another
  // run.
  EXPECT_FALSE(running_process_location(watch, {"zilo", 7, 8}));
  EXPECT_FALSE(running_process_location(std::nullopt, {"zilo", 7, 9}));
}

TEST(SavedGames, RepeatedFailuresOfOneRunAreSpacedOut) {
  InstanceRetryTracker tracker;
  const Instance run{"zilo", 7, 9};
  // The delay grows with each failure and then stays at 60 seconds. With the clock held at 1'000,
  // the first retry is due at 3'000 and the last two at 61'000.
  const std::uint64_t expected[] = {2'000, 5'000, 15'000, 30'000, 60'000, 60'000};
  for (std::uint64_t delay : expected) {
    // Recording a failure clears the run in flight, so it has to be set again before the next one.
    tracker.in_flight = run;
    record_instance_route_failure(tracker, "zilo", "refused", 1'000);
    EXPECT_FALSE(tracker.in_flight);
    EXPECT_EQ(tracker.retries.at(run).next_attempt_ms, 1'000 + delay);
  }
  tracker.in_flight = run;
  // Neither call counts: the first names another game and the second gives no reason. The run
  // stays in flight and the attempts remain at six.
  record_instance_route_failure(tracker, "other", "refused", 1'000);
  record_instance_route_failure(tracker, "zilo", std::nullopt, 1'000);
  EXPECT_TRUE(tracker.in_flight);
  EXPECT_EQ(tracker.retries.at(run).attempts, 6u);
}

}  // namespace
}  // namespace quorvan::client_core
