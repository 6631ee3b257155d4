/*
 * Pins the rules for relay paths, artwork keys, failure step names, process matchers, version
 * labels and relay figures at their edges. Most tests walk a table that pairs inputs on either
 * side of a limit with the expected result. No state passes between tests.
 */
#include "api_types/wire_rules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvan::api_types {
namespace {

TEST(RelayPathRule, ShapeOfAPath) {
  const std::string longest = std::string(62, 'a') + "-9";
  struct Case {
    std::vector<std::string> ids;
    bool valid;
  };
  // A path holds one to eight ids without repeats, each of 1 to 64 ASCII letters, digits or
  // hyphens. `longest` is 62 + 2 = 64 characters, so one more fails. Letter case keeps `relay-A`
  // and `relay-a` distinct.
  const std::vector<Case> cases = {
      {{}, false},
      {{"a"}, true},
      {{"a", "b", "c", "d", "e", "f", "g", "h"}, true},
      {{"a", "b", "c", "d", "e", "f", "g", "h", "i"}, false},
      {{""}, false},
      {{longest}, true},
      {{longest + "x"}, false},
      {{"relay-A", "relay-a"}, true},
      {{"r1", "r2", "r1"}, false},
      {{"under_score"}, false},
      {{"sp ace"}, false},
      {{"dot.ted"}, false},
      {{"caf\xC3\xA9"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_relay_path(c.ids), c.valid) << (c.ids.empty() ? "" : c.ids[0]);
  }
}

TEST(ArtworkKeyRule, DescriptorBounds) {
  const std::string digest(64, 'a');
  struct Case {
    GameArtwork artwork;
    std::optional<std::string> key;
  };
  const std::string key = "v1/game-art/" + digest + ".png";
  // A key comes back only for 64 lowercase hex digits, a square image of 32 to 256 a side and 1 to
  // 524'288 bytes; otherwise the result is nullopt.
  const std::vector<Case> cases = {
      {{digest, 256, 256, 524'288, 0}, key},
      {{digest, 32, 32, 1, 0}, key},
      {{std::string(63, 'a') + "A", 64, 64, 10, 0}, std::nullopt},
      {{std::string(63, 'a') + "g", 64, 64, 10, 0}, std::nullopt},
      {{std::string(63, 'a'), 64, 64, 10, 0}, std::nullopt},
      {{digest, 257, 257, 10, 0}, std::nullopt},
      {{digest, 31, 31, 10, 0}, std::nullopt},
      {{digest, 64, 128, 10, 0}, std::nullopt},
      {{digest, 64, 64, 0, 0}, std::nullopt},
      {{digest, 64, 64, 524'289, 0}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_artwork_key(c.artwork), c.key)
        << c.artwork.width << "x" << c.artwork.height << " " << c.artwork.bytes;
  }
}

TEST(FailureStepNames, TableAndFallback) {
  // The codes on either side of 1 to 22 fall back to `step`, as does the largest 16-bit value,
  // while 99 has its own name.
  const std::pair<std::uint16_t, std::string_view> cases[] = {
      {0, "step"},  {1, "file_validation"}, {17, "not_ready_or_cancelled"},
      {22, "start_timeout"}, {23, "step"}, {99, "unclassified"}, {65535, "step"},
  };
  for (auto [code, name] : cases) EXPECT_EQ(name_gen2_failure_step(code), name) << code;
}

TEST(ProcessMatcherDerivation, OwnListOrOneBareMatcherPerExecutable) {
  ProcessMatcher own;
  own.executable = "game.exe";
  own.command_line_contains = {"-ranked"};
  own.publisher = "Studio";
  ProcessMatcher second;
  second.executable = "launcher.exe";
  ProcessMatcher bare_a;
  bare_a.executable = "a.exe";
  ProcessMatcher bare_b;
  bare_b.executable = "B.EXE";
  struct Case {
    std::vector<std::string> executables;
    std::vector<ProcessMatcher> matchers;
    std::vector<ProcessMatcher> derived;
  };
  // A game's own matchers win outright, so `a.exe` adds nothing to the first case. An empty list
  // gives bare matchers in the executables' order and letter case.
  const std::vector<Case> cases = {
      {{"a.exe"}, {own, second}, {own, second}},
      {{"a.exe", "B.EXE"}, {}, {bare_a, bare_b}},
      {{}, {}, {}},
  };
  for (const auto& c : cases) {
    GameCatalogEntry game;
    game.executables = c.executables;
    game.process_matchers = c.matchers;
    EXPECT_EQ(derive_game_process_matchers(game), c.derived) << c.executables.size();
  }
}

TEST(VersionLabel, PrefixesTheVersion) {
  EXPECT_EQ(format_version_label("1.4.2"), "v1.4.2");
  EXPECT_EQ(format_version_label(""), "v");
}

TEST(RelayFigures, RoutesWithRelaysOrBoundedLoss) {
  V1Gen2Notice notice;
  // A route counts only when its relay list is not empty.
  notice.udp_routes["empty"] = V1Gen2MapDestination{1, std::nullopt, {}, std::nullopt};
  notice.udp_routes["routed"] = V1Gen2MapDestination{2, std::nullopt, {"r1"}, std::nullopt};
  // The third figure decides: 1000 still counts, 1001 does not. Slugs match by exact case, so
  // `measured2` misses `Measured2` despite its 0.
  notice.relay_quality.push_back({"measured", {20, std::nullopt, 1000}});
  notice.relay_quality.push_back({"lossy", {20, std::nullopt, 1001}});
  notice.relay_quality.push_back({"Measured2", {20, std::nullopt, 0}});
  const std::pair<std::string_view, bool> cases[] = {
      {"routed", true}, {"empty", false}, {"measured", true},
      {"lossy", false}, {"measured2", false}, {"absent", false},
  };
  for (auto [slug, has] : cases) EXPECT_EQ(has_relay_figures_for_game(notice, slug), has) << slug;
}

}  // namespace
}  // namespace quorvan::api_types
