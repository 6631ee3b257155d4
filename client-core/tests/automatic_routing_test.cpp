/*
 * Checks how catalogue matchers, stored executable locations and observed processes are turned
 * into the set of games selected for routing. The first four tests call the building blocks
 * directly: matcher parsing, path shape, location class and the wish to update a location. The
 * SavedSelection tests then fill the fixture's settings, catalogue and process list and pass them
 * to build_saved_game_selection. That either fails as a whole or gives a selection together with a
 * status that says why a game was or was not taken.
 */
#include "client_core/games/automatic_routing.hpp"

#include <gtest/gtest.h>

namespace quorvan::client_core {
namespace {

using api_types::GameCatalogEntry;
using api_types::ProcessMatcher;
namespace st = saved_game_status;

ProcessMatcher publisher_matcher(std::string executable, std::string publisher) {
  ProcessMatcher m;
  m.executable = std::move(executable);
  m.publisher = std::move(publisher);
  return m;
}

GameCatalogEntry entry(std::string slug, std::vector<ProcessMatcher> matchers) {
  GameCatalogEntry e;
  e.slug = std::move(slug);
  e.display_name = e.slug;
  e.process_matchers = std::move(matchers);
  return e;
}

// The default publisher is the one that the fixture's matchers name, so a location is refused for
// its publisher only where a test passes another one or none.
VerifiedLocation location(std::string path, std::optional<std::string> publisher = "Pub") {
  return {std::move(path), std::move(publisher), LocationSource::publisher, 1};
}

const auto kAllowAll = [](std::string_view) { return true; };

TEST(SimpleProcessMatchers, KeepOnlyPublisherMatchersInOrder) {
  // A publisher of white space alone is refused by the matcher validation itself.
  auto blank_only = entry("g", {publisher_matcher("g.exe", " \xC2\xA0 ")});
  // The bytes C2 A0 are a no-break space in UTF-8. Trimming ASCII blanks alone would leave them
  // behind as a publisher.
  EXPECT_EQ(parse_simple_process_matchers(blank_only).error(), MatcherRefusal::Invalid);
  ProcessMatcher unnamed;
  unnamed.executable = "g.exe";
  auto with_named = entry("g", {unnamed});
  // A matcher without a publisher is dropped rather than refused, and the error is Empty because
  // nothing remains. Once a second matcher with a publisher joins it below, the same entry parses.
  EXPECT_EQ(parse_simple_process_matchers(with_named).error(), MatcherRefusal::Empty);
  ProcessMatcher scoped = publisher_matcher("h.exe", "Pub");
  scoped.path_contains = "\\games\\";
  with_named.process_matchers.push_back(scoped);
  auto kept = parse_simple_process_matchers(with_named);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, std::vector<ProcessMatcher>{scoped});
  auto parented = with_named;
  // The parent is set on the matcher that would be dropped anyway, and the whole entry is still
  // refused. Filtering first and checking for parents afterwards would break this.
  parented.process_matchers[0].parent_executable = "launcher.exe";
  EXPECT_EQ(parse_simple_process_matchers(parented).error(), MatcherRefusal::Unsupported);
  GameCatalogEntry many = entry("g", {});
  // Every matcher has its own publisher, P0 to P16, so the 17 are all different and the refusal
  // cannot come from a repeated one.
  for (int i = 0; i < 17; ++i) {
    many.process_matchers.push_back(publisher_matcher("g" + std::to_string(i % 4) + ".exe",
                                                      "P" + std::to_string(i)));
  }
  EXPECT_EQ(parse_simple_process_matchers(many).error(), MatcherRefusal::Invalid);
  GameCatalogEntry bare = entry("g", {});
  // A plain executable name is no substitute for a matcher with a publisher.
  bare.executables = {"g.exe"};
  EXPECT_EQ(parse_simple_process_matchers(bare).error(), MatcherRefusal::Empty);
}

TEST(DriveExePath, Shapes) {
  // A doubled separator inside the path is accepted, while a network share, a drive that is not a
  // letter, a second colon, a quote and a "." component are refused.
  const std::pair<const char*, bool> cases[] = {
      {"c:\\games\\g.exe", true},     {"c:\\games\\\\g.exe", true},
      {"\\\\srv\\share\\g.exe", false}, {"1:\\games\\g.exe", false},
      {"c:\\ga:mes\\g.exe", false},   {"c:\\ga\"mes\\g.exe", false},
      {"c:\\.\\g.exe", false},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(is_drive_exe_path(path), expected) << path;
}

TEST(VerifiedLocationClass, ByStoredPathAndPublisher) {
  const std::vector<VerifiedLocation> none;
  // With nothing stored, the last argument alone decides between UnlistedProvable and Unverified.
  EXPECT_EQ(classify_verified_location(none, "c:\\g.exe", std::nullopt, true),
            LocationClass::UnlistedProvable);
  EXPECT_EQ(classify_verified_location(none, "c:\\g.exe", std::nullopt, false),
            LocationClass::Unverified);
  const std::vector<VerifiedLocation> stored = {location("c:\\g.exe", "Big Pub"),
                                                location("c:\\h.exe", std::nullopt)};
  EXPECT_EQ(classify_verified_location(stored, "c:\\g.txt", "Big Pub", true),
            LocationClass::InvalidPath);
  // Letter case and slash direction are ignored in the path, and letter case in the publisher. The
  // match holds even with the last argument false.
  EXPECT_EQ(classify_verified_location(stored, "C:/G.exe", std::string("bIG pUB"), false),
            LocationClass::Verified);
  // A stored path seen with another publisher is a contradiction, so the true flag does not lift
  // it to UnlistedProvable as it does for an unknown path.
  EXPECT_EQ(classify_verified_location(stored, "c:\\g.exe", std::string("Other"), true),
            LocationClass::Unverified);
  EXPECT_EQ(classify_verified_location(stored, "c:\\h.exe", std::nullopt, false),
            LocationClass::Verified);
}

TEST(ProcessLocationUpdate, WantedForNewOrWeakerRecords) {
  const std::vector<ProcessMatcher> matchers = {publisher_matcher("g.exe", "Pub")};
  ProcessFacts process;
  process.executable = "g.exe";
  process.path = "C:\\Games\\g.exe";
  process.publisher = "pub";
  SavedGame game;
  EXPECT_TRUE(process_location_update_wanted(matchers, game, process));
  // A record without a publisher is weaker than what the process now shows, so replacing it is
  // worthwhile. The same path with the same publisher, whatever its letter case, is not.
  game.locations = {location("c:\\games\\g.exe", std::nullopt)};
  EXPECT_TRUE(process_location_update_wanted(matchers, game, process));
  game.locations = {location("c:\\games\\g.exe", "PUB")};
  EXPECT_FALSE(process_location_update_wanted(matchers, game, process));
  game.locations = {location("c:\\games\\g.exe", "Old Pub")};
  EXPECT_TRUE(process_location_update_wanted(matchers, game, process));
  // The location still names "Old Pub", which called for an update a moment ago. The answer
  // changes because no matcher names this executable.
  process.executable = "other.exe";
  EXPECT_FALSE(process_location_update_wanted(matchers, game, process));
}

class SavedSelection : public ::testing::Test {
 protected:
  // Adds the saved game and its catalogue entry together. The second matcher, shared.exe, is the
  // same for every game, which lets two of them claim one path.
  void save(const std::string& slug, std::vector<VerifiedLocation> locations) {
    SavedGame g;
    g.locations = std::move(locations);
    settings_.games[slug] = std::move(g);
    catalogue_.push_back(entry(slug, {publisher_matcher(slug + ".exe", "Pub"),
                                      publisher_matcher("shared.exe", "Pub")}));
  }
  base::Result<SavedGameSelection> build(std::uint64_t revision = 1) {
    return build_saved_game_selection(settings_, catalogue_, processes_, revision, kAllowAll);
  }

  AutoRoutingSettings settings_;
  std::vector<GameCatalogEntry> catalogue_;
  std::vector<ProcessFacts> processes_;
};

TEST_F(SavedSelection, WholeBuildFailures) {
  EXPECT_EQ(build(0).error().message, "selection revision must be nonzero");
  // Disabled games count towards the capacity: 65 of them fail the build although none could be
  // selected.
  for (int i = 0; i < 65; ++i) {
    settings_.games["g" + std::to_string(i)].enabled = false;
  }
  EXPECT_EQ(build().error().message, "saved game selection capacity");
  settings_.games.clear();
  std::vector<VerifiedLocation> nine;
  for (int i = 0; i < 9; ++i) nine.push_back(location("c:\\" + std::to_string(i) + "\\a.exe"));
  save("a", nine);
  EXPECT_EQ(build().error().message, "verified location capacity");
  // The limit on locations applies to enabled games. Turned off, the same nine no longer fail the
  // build and the game is reported as Off.
  settings_.games["a"].enabled = false;
  ASSERT_TRUE(build());
  EXPECT_TRUE(std::holds_alternative<st::Off>(build()->statuses.at("a").value));
}

TEST_F(SavedSelection, GatesAndLocationsGiveEachGameItsStatus) {
  // Five records leave one path. The first three are spellings of c:\g\ok.exe and fold together,
  // "Other" is not the publisher in the matcher, and the last has no publisher to compare.
  save("ok", {location("C:\\g\\ok.exe"), location("c:/g/ok.exe"), location("c:\\g\\ok.exe"),
              location("c:\\h\\ok.exe", "Other"), location("c:\\i\\ok.exe", std::nullopt)});
  settings_.games["ok"].route_city = "syd";
  save("routed", {location("c:\\g\\routed.exe")});
  // A city by itself is accepted for "ok" above. Together with a relay path it makes two competing
  // choices, and the game is refused.
  settings_.games["routed"].relay_path = {"r1"};
  settings_.games["routed"].route_city = "syd";
  save("twice", {location("c:\\g\\twice.exe")});
  // Two entries with one slug make the catalogue ambiguous, which is reported in the same way as
  // having no entry at all.
  catalogue_.push_back(catalogue_.back());
  save("unmatched", {location("c:\\g\\nothing.exe")});
  // The subscript inserts a default saved game, with no catalogue entry behind it.
  settings_.games["unlisted"];

  auto built = build(7);
  ASSERT_TRUE(built) << built.error().message;
  EXPECT_EQ(built->selection.revision, 7u);
  ASSERT_EQ(built->selection.games.size(), 1u);
  const auto& game = built->selection.games[0];
  EXPECT_EQ(game.slug, "ok");
  EXPECT_EQ(game.route_city, "syd");
  EXPECT_EQ(game.verified_paths, std::vector<std::string>{"c:\\g\\ok.exe"});
  const auto& s = built->statuses;
  EXPECT_EQ(s.size(), 5u);
  EXPECT_FALSE(std::get<st::Selected>(s.at("ok").value).running);
  EXPECT_TRUE(std::holds_alternative<st::InvalidRouteChoice>(s.at("routed").value));
  EXPECT_TRUE(std::holds_alternative<st::CatalogueEntryUnusable>(s.at("twice").value));
  EXPECT_TRUE(std::holds_alternative<st::NoVerifiedLocation>(s.at("unmatched").value));
  EXPECT_TRUE(std::holds_alternative<st::CatalogueEntryUnusable>(s.at("unlisted").value));

  // The predicate is the last gate for a path: the game selected above is now reported as refused.
  auto refuse_all = build_saved_game_selection(settings_, catalogue_, processes_, 1,
                                               [](std::string_view) { return false; });
  ASSERT_TRUE(refuse_all);
  EXPECT_TRUE(std::holds_alternative<st::LocationRefused>(refuse_all->statuses.at("ok").value));
}

TEST_F(SavedSelection, APathAcceptedForTwoGamesRemovesBoth) {
  // Clashes are judged over all games before one is removed. Game a loses its place despite the
  // unshared a.exe, and c stays out although b, its only rival, is removed as well.
  save("a", {location("c:\\x\\shared.exe"), location("c:\\a\\a.exe")});
  save("b", {location("c:\\x\\shared.exe"), location("c:\\y\\shared.exe")});
  save("c", {location("c:\\y\\shared.exe")});
  save("d", {location("c:\\d\\d.exe")});
  auto built = build();
  ASSERT_TRUE(built);
  ASSERT_EQ(built->selection.games.size(), 1u);
  EXPECT_EQ(built->selection.games[0].slug, "d");
  auto shared = [&](const char* slug) {
    return std::get<st::SharedLocation>(built->statuses.at(slug).value).slugs;
  };
  EXPECT_EQ(shared("a"), std::vector<std::string>{"b"});
  EXPECT_EQ(shared("b"), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(shared("c"), std::vector<std::string>{"b"});
}

TEST_F(SavedSelection, AnObservedProcessMarksRunningOrContradictsItsLocation) {
  save("a", {location("c:\\a\\a.exe"), location("c:\\b\\a.exe")});
  ProcessFacts at_a{"a.exe", "C:\\A\\a.exe", std::nullopt, "PUB", std::nullopt, 1, 2, {}};
  ProcessFacts at_b = at_a;
  at_b.path = "c:\\b\\a.exe";
  // The path is stored but the publisher differs from the matcher's, so this location is struck
  // out. The game stays selected and running through the other process, whose "PUB" matches "Pub".
  at_b.publisher = "Impostor";
  processes_ = {at_a, at_b};
  auto built = build();
  ASSERT_TRUE(built);
  ASSERT_EQ(built->selection.games.size(), 1u);
  EXPECT_EQ(built->selection.games[0].verified_paths, std::vector<std::string>{"c:\\a\\a.exe"});
  EXPECT_TRUE(std::get<st::Selected>(built->statuses.at("a").value).running);
}

}  // namespace
}  // namespace quorvan::client_core
