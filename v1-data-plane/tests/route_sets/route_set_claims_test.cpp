/*
 * Checks validate_route_claims by starting from claims that pass, breaking one field and comparing
 * the exact error text. Further tests fix the order of the checks, the executable name rules and
 * the text helpers used for process matching.
 */
#include <gtest/gtest.h>

#include <functional>

#include "v1_data_plane/route_sets/route_set_claims.hpp"

namespace quorvan::v1_data_plane {
namespace {

// The baseline must satisfy every rule, since each case changes a copy of it and blames the result
// on that change. It also sits on some limits: the group has 16 characters and the lifetime is 300
// seconds.
api_types::V1RouteClaims good_claims() {
  api_types::V1RouteClaims claims;
  claims.version = 2;
  claims.session_id = "session-1";
  // The space here and the two-byte UTF-8 character in the device ID show that these two fields
  // accept more than the session ID, which rejects even an underscore.
  claims.account_id = "account one";
  claims.device_id = "device\xC3\xA9";
  claims.session_group = "group-0123456789";
  claims.executable_basenames = {"Game.exe", "game_server-64.exe"};
  claims.matchers_sha256 = std::string(64, 'a');
  claims.game_slug = "some-game-2";
  claims.logical_route = "fra-1";
  claims.path = {"relay-a", "relay-b"};
  claims.issued_at = 1000;
  claims.expires_at = 1300;
  return claims;
}

// Folds success into the text "ok", so passing and failing cases compare the same way. error() is
// read only after ok() is false.
std::string error_of(const api_types::V1RouteClaims& claims) {
  auto status = validate_route_claims(claims);
  return status.ok() ? std::string("ok") : status.error().message;
}

TEST(RouteClaims, EachRuleHasItsText) {
  using C = api_types::V1RouteClaims;
  struct Case {
    const char* what;
    std::function<void(C&)> mutate;
    const char* error;
  };
  // Neighbouring rows mark the limits. A group of 15 or 65 characters fails while 64 passes, and
  // 301 seconds fails while the baseline's 300 passes. An expiry at or before the issue time
  // shares the "too long" text. Executable names that differ only in case count as duplicates, but
  // relay IDs that differ only in case are distinct.
  const std::vector<Case> cases = {
      {"good", [](C&) {}, "ok"},
      {"version 1", [](C& c) { c.version = 1; }, "unsupported ticket version"},
      {"version 3", [](C& c) { c.version = 3; }, "unsupported ticket version"},
      {"session id", [](C& c) { c.session_id = "a_b"; }, "invalid session ID"},
      {"empty session id", [](C& c) { c.session_id.clear(); }, "invalid session ID"},
      {"group 15", [](C& c) { c.session_group = std::string(15, 'g'); }, "invalid session group"},
      {"group 65", [](C& c) { c.session_group = std::string(65, 'g'); }, "invalid session group"},
      {"group 64", [](C& c) { c.session_group = std::string(64, 'g'); }, "ok"},
      {"upper hex", [](C& c) { c.matchers_sha256 = std::string(64, 'A'); },
       "invalid process matcher digest"},
      {"short hex", [](C& c) { c.matchers_sha256 = std::string(63, 'a'); },
       "invalid process matcher digest"},
      {"account", [](C& c) { c.account_id = std::string(129, 'x'); }, "invalid account ID"},
      {"device", [](C& c) { c.device_id.clear(); }, "invalid device ID"},
      {"no exe", [](C& c) { c.executable_basenames.clear(); }, "invalid selected executables"},
      {"nine exes",
       [](C& c) { c.executable_basenames = std::vector<std::string>(9, "a.exe"); },
       "invalid selected executables"},
      {"case duplicate", [](C& c) { c.executable_basenames = {"Game.exe", "GAME.EXE"}; },
       "invalid selected executables"},
      {"bad exe", [](C& c) { c.executable_basenames = {".game.exe"}; },
       "invalid selected executables"},
      {"slug", [](C& c) { c.game_slug = "Game"; }, "invalid game slug"},
      {"route", [](C& c) { c.logical_route.clear(); }, "invalid logical route"},
      {"no path", [](C& c) { c.path.clear(); }, "invalid physical path length"},
      {"long path", [](C& c) { c.path = std::vector<std::string>(9, "r"); },
       "invalid physical path length"},
      {"relay id", [](C& c) { c.path = {"relay a"}; }, "invalid physical relay ID"},
      {"repeat", [](C& c) { c.path = {"r1", "r2", "r1"}; }, "physical path repeats a relay"},
      {"case distinct", [](C& c) { c.path = {"relay", "RELAY"}; }, "ok"},
      {"301 s", [](C& c) { c.expires_at = c.issued_at + 301; }, "ticket lifetime too long"},
      {"0 s", [](C& c) { c.expires_at = c.issued_at; }, "ticket lifetime too long"},
      {"earlier", [](C& c) { c.expires_at = c.issued_at - 1; }, "ticket lifetime too long"},
  };
  for (const auto& c : cases) {
    // Fresh claims for each row keep one mutation from leaking into the next.
    auto claims = good_claims();
    c.mutate(claims);
    EXPECT_EQ(error_of(claims), c.error) << c.what;
  }
}

TEST(RouteClaims, FirstBrokenRuleWins) {
  auto claims = good_claims();
  claims.game_slug.clear();
  claims.path.clear();
  // The path is empty too, so this holds only while the slug is checked before the path.
  EXPECT_EQ(error_of(claims), "invalid game slug");
}

TEST(RouteClaims, ExecutableNameRules) {
  struct Case {
    std::string name;
    bool valid;
  };
  // Single inner spaces and an upper-case extension pass; leading or trailing spaces, a leading
  // dot, double spaces and non-ASCII letters fail. The length limit includes the extension: 124 +
  // 4 = 128 characters pass, 125 + 4 = 129 do not.
  const std::vector<Case> cases = {
      {"a.exe", true},          {"My Game.exe", true},     {"my_game-x.EXE", true},
      {" game.exe", false},     {".game.exe", false},      {"game.exe ", false},
      {"my  game.exe", false},  {"g\xC3\xA9.exe", false},  {"game.ex", false},
      {std::string(124, 'a') + ".exe", true},              {std::string(125, 'a') + ".exe", false},
  };
  for (const auto& c : cases) {
    auto claims = good_claims();
    claims.executable_basenames = {c.name};
    // The other fields are valid, so a failure can only come from the name.
    EXPECT_EQ(validate_route_claims(claims).ok(), c.valid) << c.name;
  }
}

TEST(ProcessMatcherText, CommandLineTokensAndPaths) {
  // Matching ignores case and accepts a token inside a longer argument: "-Game" is found in
  // "-game=1".
  EXPECT_TRUE(command_line_contains_all({"-Game"}, "x.exe -game=1"));
  EXPECT_FALSE(command_line_contains_all({"-game", "-server"}, "x.exe -game=1"));
  // With no tokens there is nothing to miss, so the answer is true; an empty token matches as
  // well.
  EXPECT_TRUE(command_line_contains_all({}, "x.exe"));
  EXPECT_TRUE(command_line_contains_all({""}, "x.exe"));
  // Both the separators and the letter case are normalised, so paths written either way compare
  // equal.
  EXPECT_EQ(normalize_matcher_path("C:/Games/X.EXE"), "c:\\games\\x.exe");
  EXPECT_TRUE(is_relay_id(std::string(64, 'r')));
  EXPECT_FALSE(is_relay_id(std::string(65, 'r')));
  EXPECT_FALSE(is_relay_id(""));
}

}  // namespace
}  // namespace quorvan::v1_data_plane
