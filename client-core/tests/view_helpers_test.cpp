/*
 * Exercises the helpers that filter selected games, compare route choices and build the text shown
 * to the player. The table tests list inputs beside the exact result expected, so a change to the
 * wording or order of that text has to be made here too. Two builders supply shared input: one
 * packs multipath counters into a status, the other makes a small catalogue whose repeated slug
 * and empty name drive the name lookups. No state passes between tests, so they can run in any
 * order.
 */
#include "client_core/view_helpers.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace quorvan::client_core {
namespace {

using api_types::GameCatalogEntry;
using api_types::V1Gen2SelectedGame;

// The result says whether the game stays selected, and the helper also trims the game's verified
// paths in place to those equal to the tracked one. Repeats survive: p1, p2, p1 with p1 tracked
// becomes p1, p1. When nothing matches, the list ends empty and the result is false. "Tolvar" with
// a capital is a different slug, so it keeps its path even with nothing tracked.
TEST(RetainRunningTolvarPaths, KeepsTolvarOnlyWithTheTrackedPath) {
  struct Case {
    const char* name;
    V1Gen2SelectedGame game;
    std::optional<std::string> tracked;
    bool kept;
    std::vector<std::string> paths_after;
  };
  const Case cases[] = {
      {"tracked path among several", {"tolvar", {}, {}, {"p1", "p2", "p1"}}, "p1", true,
       {"p1", "p1"}},
      {"tracked path not verified", {"tolvar", {}, {}, {"p1", "p2", "p1"}}, "p3", false, {}},
      {"nothing tracked", {"tolvar", {}, {}, {"p1"}}, std::nullopt, false, {}},
      {"no verified path", {"tolvar", {}, {}, {}}, "p1", false, {}},
      {"the slug compared whole", {"Tolvar", {}, {}, {"p1"}}, std::nullopt, true, {"p1"}},
      {"another game untouched", {"other", {}, {}, {"p1", "p2"}}, "p1", true, {"p1", "p2"}},
  };
  // Each case is copied because the helper edits the game and the table is const. The call must
  // come before the path comparison, which reads the edited copy.
  for (auto c : cases) {
    EXPECT_EQ(retain_running_tolvar_paths(c.game, c.tracked), c.kept) << c.name;
    EXPECT_EQ(c.game.verified_paths, c.paths_after) << c.name;
  }
}

TEST(RouteChoices, DifferFromTheAppliedOnesMemberByMember) {
  // "a" was applied with a region and no list, "b" with a list and no region. "c" is deliberately
  // absent: a slug without an entry compares as if both members were empty, so only a game that
  // chooses something differs. List order counts, and an empty string is not the same as no value.
  const AppliedRouteChoices applied = {{"a", {"fra", {}}}, {"b", {std::nullopt, {"r1", "r2"}}}};
  struct Case {
    V1Gen2SelectedGame game;
    bool differs;
  };
  const Case cases[] = {
      {{"a", "fra", {}, {}}, false},
      {{"a", "ams", {}, {}}, true},
      {{"a", std::nullopt, {}, {}}, true},
      {{"b", std::nullopt, {"r1", "r2"}, {}}, false},
      {{"b", std::nullopt, {"r1"}, {}}, true},
      {{"b", std::nullopt, {"r2", "r1"}, {}}, true},
      {{"b", "", {"r1", "r2"}, {}}, true},
      {{"c", std::nullopt, {}, {}}, false},
      {{"c", "fra", {}, {}}, true},
      {{"c", std::nullopt, {"r1"}, {}}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(route_choice_differs(c.game, applied), c.differs) << c.game.slug;
  }
}

TEST(RouteChoices, ChangedSlugsOnlyInTheUpdateFailedState) {
  const std::vector<V1Gen2SelectedGame> games = {
      {"z", "fra", {}, {}}, {"a", "fra", {}, {}}, {"z", "fra", {}, {}}, {"ab", {}, {}, {}}};
  // Both flags are needed: each is first set alone and must give an empty result.
  ControllerRouteState state;
  state.routing_started = true;
  EXPECT_TRUE(collect_changed_route_slugs(games, state).empty());
  state.update_failed = true;
  state.routing_started = false;
  EXPECT_TRUE(collect_changed_route_slugs(games, state).empty());
  state.routing_started = true;
  // The two "z" entries collapse into one, and "ab" is left out because it chooses nothing.
  EXPECT_EQ(collect_changed_route_slugs(games, state), (std::set<std::string>{"a", "z"}));
}

TEST(ListNonzeroCounts, SkipsZerosAndKeepsTheOrder) {
  const std::array<std::pair<std::uint64_t, std::string_view>, 6> counts = {{
      {0, "no better path"},
      {2, "faster (measured)"},
      {0, "routing preferences"},
      {1, "failed"},
      {0, "timed out"},
      {0, "interrupted"},
  }};
  EXPECT_EQ(list_nonzero_counts(counts),
            (std::vector<std::string>{"2 faster (measured)", "1 failed"}));
  const std::array<std::pair<std::uint64_t, std::string_view>, 2> zeros = {{{0, "a"}, {0, "b"}}};
  EXPECT_TRUE(list_nonzero_counts(zeros).empty());
}

// The outcomes follow the order in which the row prints them, from "no better path" to
// "interrupted". Passing {} sets all six to zero.
api_types::V1MultipathStatus checks(std::uint64_t started, std::uint64_t finished,
                                    std::array<std::uint64_t, 6> outcomes) {
  api_types::V1MultipathStatus m;
  m.optimize_checks_started = started;
  m.optimize_checks_finished = finished;
  m.optimize_checks_no_better = outcomes[0];
  m.optimize_measured_promotions = outcomes[1];
  m.optimize_policy_promotions = outcomes[2];
  m.optimize_checks_failed = outcomes[3];
  m.optimize_checks_timed_out = outcomes[4];
  m.optimize_checks_interrupted = outcomes[5];
  return m;
}

// Running is started minus finished, held at 0 when more ended than started: 5 and 10 give 0,
// where an unsigned subtraction would wrap. Ended checks that no outcome accounts for are listed
// last: 10 ended less 2 + 3 + 2 leaves "3 outcome not reported". Groups without multipath add
// nothing.
TEST(FasterRouteChecksRow, SumsTheGroupsThatReportMultipath) {
  struct Case {
    const char* name;
    std::vector<std::optional<api_types::V1MultipathStatus>> groups;
    std::string row;
  };
  const Case cases[] = {
      {"no groups", {}, "0 started, 0 running; ended: none"},
      {"one group without multipath", {std::nullopt}, "0 started, 0 running; ended: none"},
      {"two groups summed",
       {checks(4, 3, {1, 1, 0, 0, 0, 1}), std::nullopt, checks(2, 1, {0, 0, 1, 0, 0, 0})},
       "6 started, 2 running; ended: 1 no better path, 1 faster (measured), "
       "1 routing preferences, 1 interrupted"},
      {"outcomes short of the ended count", {checks(12, 10, {2, 0, 0, 3, 2, 0})},
       "12 started, 2 running; ended: 2 no better path, 3 failed, 2 timed out, "
       "3 outcome not reported"},
      {"more ended than started", {checks(5, 10, {0, 0, 0, 0, 10, 0})},
       "5 started, 0 running; ended: 10 timed out"},
      {"ended, no outcome", {checks(1, 1, {})}, "1 started, 0 running; ended: 1 outcome not reported"},
  };
  for (const auto& c : cases) {
    api_types::V1RouteSetStatus route_set;
    for (const auto& multipath : c.groups) {
      api_types::V1ExitGroupStatus group;
      group.multipath = multipath;
      route_set.groups.push_back(group);
    }
    EXPECT_EQ(faster_route_checks_row(route_set), c.row) << c.name;
  }
}

std::vector<GameCatalogEntry> catalog() {
  std::vector<GameCatalogEntry> entries(4);
  entries[0].slug = "a";
  entries[0].display_name = "Alpha";
  entries[1].slug = "b";
  entries[1].display_name = "Beta";
  entries[2].slug = "e";  // an empty name stays empty
  // Repeats a slug under another name, so a lookup that took the last match would return "Second
  // Alpha" and fail.
  entries[3].slug = "a";
  entries[3].display_name = "Second Alpha";
  return entries;
}

// Each slug that passes the filter yields one name, in input order with repeats kept. "a game"
// stands in only for a slug the catalogue lacks; an entry with an empty name yields that empty
// name.
TEST(GameNames, NamedByTheFirstEntryElseAGame) {
  const auto all = [](std::string_view) { return true; };
  EXPECT_EQ(retried_game_names({"a", "x", "e", "a"}, catalog(), all),
            (std::vector<std::string>{"Alpha", "a game", "", "Alpha"}));
  EXPECT_EQ(retried_game_names({"a"}, {}, all), (std::vector<std::string>{"a game"}));
  EXPECT_EQ(retried_game_names({"a", "b", "a"}, catalog(),
                               [](std::string_view slug) { return slug == "a"; }),
            (std::vector<std::string>{"Alpha", "Alpha"}));
  // "a" has an applied entry and is dropped, whatever its choice holds.
  EXPECT_EQ(unapplied_game_names({"b", "a", "x"}, catalog(), {{"a", {}}}),
            (std::vector<std::string>{"Beta", "a game"}));
}

TEST(GameNames, RoutingMessagesNameTheGames) {
  const auto none = [](std::string_view) { return false; };
  const auto all = [](std::string_view) { return true; };
  const auto only_a_b = [](std::string_view slug) { return slug == "a" || slug == "b"; };
  struct Case {
    std::string message;
    std::string expected;
  };
  // The code appears only when no game is retried. If all are retried the message ends in a plain
  // "Retrying", and if only some are, it names those. Two games are joined by "and", while three
  // become a count. For a failed update the applied choices pick the sentence: none applied means
  // routing never started, an unapplied game is named as not added, and otherwise the update
  // itself failed.
  const Case cases[] = {
      {routing_setup_failed_message({"a"}, "42", catalog(), none),
       "Quorvan couldn't set up routing for Alpha (code 42)."},
      {routing_setup_failed_message({"a"}, std::nullopt, catalog(), all),
       "Quorvan couldn't set up routing for Alpha. Retrying\u2026"},
      {routing_setup_failed_message({"a", "b"}, "42", catalog(), all),
       "Quorvan couldn't set up routing for Alpha and Beta. Retrying\u2026"},
      {routing_setup_failed_message({"a", "x", "b"}, std::nullopt, catalog(), only_a_b),
       "Quorvan couldn't set up routing for 3 games. Retrying routing for Alpha and Beta\u2026"},
      {routing_setup_failed_message({"x", "b"}, std::nullopt, catalog(), only_a_b),
       "Quorvan couldn't set up routing for a game and Beta. Retrying routing for Beta\u2026"},
      {routing_update_failed_message({"a"}, catalog(), {}),
       "Quorvan couldn't start routing your games. Retrying\u2026"},
      {routing_update_failed_message({"a", "b"}, catalog(), {{"a", {}}}),
       "Quorvan couldn't add Beta. Your other games are unchanged. Retrying\u2026"},
      {routing_update_failed_message({"a"}, catalog(), {{"a", {}}}),
       "Quorvan couldn't update your games. Your other games are unchanged. Retrying\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.message, c.expected);
  EXPECT_EQ(game_list_phrase({}), "0 games");
}

}  // namespace
}  // namespace quorvan::client_core
