/*
 * Pins the rules for process matchers: which executable names and constraints are accepted, which
 * message a refusal gives, how a list is digested, and when a matcher fits a scanned process. Most
 * tests walk a table whose rows hold an input and the expected result, and name the row on
 * failure. Matchers start from exe() and gain constraints from there, so an outcome can be traced
 * to the fields a row changed. Status results pass through message(), which lets one column hold
 * both acceptance and exact refusal text.
 */
#include "v1_data_plane/catalog.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "v1_data_plane/exe_name.hpp"

namespace quorvan::v1_data_plane {
namespace {

// Leaves every field but the executable at its default, so the matcher carries no constraint until
// a test adds one.
ProcessMatcher exe(std::string name) {
  ProcessMatcher matcher;
  matcher.executable = std::move(name);
  return matcher;
}

// Computes the expected digest straight from OpenSSL, independently of the digest code under test.
// The buffer has room for the largest digest, so `length` must select the bytes to encode: 32 for
// SHA-256, which gives 64 hex characters.
std::string sha256_hex(std::string_view text) {
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return base::hex_encode(std::span<const std::uint8_t>(digest.data(), length));
}

// Reads error() only after ok() has returned false; success becomes the word "ok", which no
// refusal expected here uses.
std::string message(const base::Status& status) {
  return status.ok() ? std::string("ok") : status.error().message;
}

TEST(ExeBasename, Rules) {
  struct Case {
    std::string text;
    bool ok;
  };
  // The length limit includes the extension: 124 letters plus ".exe" make 128 and pass, 125 make
  // 129 and fail. The extension ignores letter case. A single inner space is accepted, even right
  // before ".exe", but a doubled, leading or trailing one is not.
  const std::vector<Case> cases = {
      {"a.exe", true},
      {".exe", false},
      {"game.EXE", true},
      {"game.exf", false},
      {" game.exe", false},
      {".game.exe", false},
      {"my game.exe", true},
      {"my  game.exe", false},
      {"game .exe", true},
      {"game.exe ", false},
      {"gäme.exe", false},
      {"game_1-x.exe", true},
      {"game/x.exe", false},
      {std::string(124, 'a') + ".exe", true},
      {std::string(125, 'a') + ".exe", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_exe_basename(c.text), c.ok) << c.text;
}

TEST(ValidateProcessMatcher, FirstBrokenRuleGivesItsMessage) {
  // Shared by every row with a broken token, whether it is empty, blank, too long, holds a control
  // character or is not valid UTF-8.
  const std::string kTokens = "command-line tokens must be 1-128 printable characters";
  auto with_contains = [](std::vector<std::string> tokens) {
    ProcessMatcher m = exe("game.exe");
    m.command_line_contains = std::move(tokens);
    return m;
  };
  auto with_path = [](std::string path) {
    ProcessMatcher m = exe("game.exe");
    m.path_contains = std::move(path);
    return m;
  };
  auto with_publisher = [](std::string publisher) {
    ProcessMatcher m = exe("game.exe");
    m.publisher = std::move(publisher);
    return m;
  };
  // Puts the nine tokens in the exclude list. Another row puts nine in the contains list, and both
  // must give the same message.
  ProcessMatcher nine_excludes = with_contains({"-game"});
  nine_excludes.command_line_excludes = std::vector<std::string>(9, "x");
  // An exclude token does not narrow java.exe enough to be accepted. A path constraint alone does,
  // as java_path shows.
  ProcessMatcher java_excludes_only = exe("java.exe");
  java_excludes_only.command_line_excludes = {"-server"};
  ProcessMatcher java_path = exe("java.exe");
  java_path.path_contains = "Games\\Mine";
  ProcessMatcher bad_parent = exe("game.exe");
  bad_parent.parent_executable = "launcher";
  // A broken token in the first list is reported before a broken path.
  ProcessMatcher token_before_path = with_contains({"   "});
  token_before_path.path_contains = "";

  struct Case {
    ProcessMatcher matcher;
    std::string expect;
  };
  // Reserved names are compared as whole names without regard to case, so "myquorvan.exe" and
  // "explorer64.exe" pass. Among the tokens, U+0085 and U+009F are control characters and fail,
  // while U+00A0 between letters passes; U+3000 alone is only white space and fails. The literal
  // holding \xff is split in two because the following b would otherwise be read as another hex
  // digit of the escape.
  const std::vector<Case> cases = {
      {exe("game.exe"), "ok"},
      {exe("game"), "matcher executable must be a Windows .exe basename"},
      {exe("QUORVANCLIENT.EXE"), "Quorvan executables cannot be routed"},
      {exe("quorvan.exe"), "Quorvan executables cannot be routed"},
      {exe("myquorvan.exe"), "ok"},
      {exe("Explorer.EXE"), "Windows system executables cannot be routed"},
      {exe("explorer64.exe"), "ok"},
      {with_contains({std::string(128, 't')}), "ok"},
      {with_contains({std::string(129, 't')}), kTokens},
      {with_contains({"   "}), kTokens},
      {with_contains({""}), kTokens},
      {with_contains({" -x "}), "ok"},
      {with_contains({"a\u0085b"}), kTokens},
      {with_contains({"a\u009fb"}), kTokens},
      {with_contains({"a\tb"}), kTokens},
      {with_contains({"a\u00a0b"}), "ok"},
      {with_contains({"\u3000"}), kTokens},
      {with_contains({"a\xff"
                      "b"}),
       kTokens},
      {with_contains(std::vector<std::string>(9, "x")), "too many command-line tokens"},
      {nine_excludes, "too many command-line tokens"},
      {token_before_path, kTokens},
      {with_path(std::string(260, 'p')), "ok"},
      {with_path(std::string(261, 'p')), "path constraint must be 1-260 printable characters"},
      {with_path(" "), "path constraint must be 1-260 printable characters"},
      {with_publisher(std::string(128, 'p')), "ok"},
      {with_publisher(std::string(129, 'p')), "publisher must be 1-128 printable characters"},
      {with_publisher("\x7f"), "publisher must be 1-128 printable characters"},
      {bad_parent, "parent must be a Windows .exe basename"},
      {java_excludes_only, "java.exe hosts many programs; add a command-line or path constraint"},
      {exe("JAVA.EXE"), "JAVA.EXE hosts many programs; add a command-line or path constraint"},
      {java_path, "ok"},
      {[] {
         // Built in a lambda that is called on the spot, because the row needs a matcher with a
         // second field set.
         ProcessMatcher m = exe("node.exe");
         m.command_line_contains = {"server.js"};
         return m;
       }(),
       "ok"},
  };
  // Prints the index because several rows expect the same text, so the message alone would not
  // tell which one failed.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(message(validate_process_matcher(cases[i].matcher)), cases[i].expect) << "case " << i;
  }
}

TEST(ValidateProcessMatchers, ListRules) {
  // Gives each matcher its own "-slot" token so that none is a duplicate. A list can then reach
  // the limit on matchers or on distinct executables without being stopped by the duplicate rule
  // first.
  auto many = [](std::size_t count, bool distinct_names) {
    std::vector<ProcessMatcher> list;
    for (std::size_t i = 0; i < count; ++i) {
      ProcessMatcher m = exe(distinct_names ? "game" + std::to_string(i) + ".exe" : "game.exe");
      m.command_line_contains = {"-slot" + std::to_string(i)};
      list.push_back(m);
    }
    return list;
  };
  ProcessMatcher with_path = exe("game.exe");
  with_path.path_contains = "x";
  struct Case {
    std::vector<ProcessMatcher> list;
    std::string expect;
  };
  // Duplicates are compared with their exact spelling: "game.exe" twice is refused, but "GAME.exe"
  // beside it is not. When a bad name sits between two equal matchers, the bad name is the one
  // reported. Sixteen matchers sharing one executable pass, while nine with different executables
  // fail although nine is well within the limit of 16.
  const std::vector<Case> cases = {
      {{}, "provide between 1 and 16 process matchers"},
      {many(16, false), "ok"},
      // Seventeen fail on the count before the bad first matcher is examined.
      {[] {
         std::vector<ProcessMatcher> list(17, exe("bad"));
         return list;
       }(),
       "provide between 1 and 16 process matchers"},
      {{exe("game.exe"), exe("game.exe")}, "duplicate process matcher"},
      {{exe("game.exe"), exe("GAME.exe")}, "ok"},
      {{exe("game.exe"), with_path}, "ok"},
      {{exe("game.exe"), exe("bad"), exe("game.exe")},
       "matcher executable must be a Windows .exe basename"},
      {many(8, true), "ok"},
      {many(9, true), "at most 8 distinct executables per application"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(message(validate_process_matchers(cases[i].list)), cases[i].expect) << "case " << i;
  }
}

TEST(CollectDistinctExecutables, KeepsFirstSpellingInOrder) {
  // Five entries reduce to three, because "GAME.EXE" repeats "Game.exe" and "TOOL.exe" repeats
  // "tool.exe" once case is ignored. The spelling seen first is the one returned.
  std::vector<ProcessMatcher> list = {exe("Game.exe"), exe("tool.exe"), exe("GAME.EXE"),
                                      exe("other.exe"), exe("TOOL.exe")};
  EXPECT_EQ(collect_distinct_executables(list),
            (std::vector<std::string>{"Game.exe", "tool.exe", "other.exe"}));
}

TEST(CheckMatchersForDriver, PathScopedRules) {
  // Starts with a space because the matcher's executable is put in front of it, spelled as the
  // matcher has it: "Game.exe" keeps its capital in the expected text.
  const std::string kCommand =
      " is identified by its command line or parent process, which the path-scoped development "
      "WFP driver cannot enforce; refusing to route it";
  // A publisher constraint does not trigger the path-scoped refusal, unlike a parent or a
  // command-line constraint.
  ProcessMatcher publisher_only = exe("game.exe");
  publisher_only.publisher = "Studio";
  ProcessMatcher parent = exe("Game.exe");
  parent.parent_executable = "launcher.exe";
  ProcessMatcher excludes = exe("game.exe");
  excludes.command_line_excludes = {"-x"};
  // Being a shared runtime does not rule node.exe out by itself; with a path constraint it is
  // accepted.
  ProcessMatcher node_path = exe("node.exe");
  node_path.path_contains = "Games\\App";
  struct Case {
    std::vector<ProcessMatcher> list;
    bool full;
    std::string expect;
  };
  // Neither rule set contains the other. The parent matcher is refused with the flag clear and
  // accepted with it set, while svchost.exe goes the other way.
  const std::vector<Case> cases = {
      {{publisher_only}, false, "ok"},
      {{parent}, false, "Game.exe" + kCommand},
      {{excludes}, false, "game.exe" + kCommand},
      {{exe("Node.exe")},
       false,
       "Node.exe is a shared runtime; only a dedicated installation path can be routed"},
      {{node_path}, false, "ok"},
      // Only the driver's rules apply with the flag clear; the full rules with it set.
      {{exe("svchost.exe")}, false, "ok"},
      {{exe("svchost.exe")}, true, "Windows system executables cannot be routed"},
      {{parent}, true, "ok"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(message(check_matchers_for_driver(cases[i].list, cases[i].full)), cases[i].expect)
        << "case " << i;
  }
}

TEST(NormalizeWindowsPath, SlashesAndAsciiCaseOnly) {
  EXPECT_EQ(normalize_windows_path("C:/Games/Game/Bin"), "c:\\games\\game\\bin");
  // Separators are converted one for one and not collapsed, so a doubled slash stays a doubled
  // backslash. This is also why the "steamapps//common" row in the matching test finds nothing.
  EXPECT_EQ(normalize_windows_path("C://X\\\\Y"), "c:\\\\x\\\\y");
  // Only ASCII letters are lowered: D and Z change, Ä and Ö stay as they are.
  EXPECT_EQ(normalize_windows_path("\\\\?\\D:\\ÄÖ/Z"), "\\\\?\\d:\\ÄÖ\\z");
}

// The expected JSON is spelled out by hand and hashed, so a change in key order, spacing or
// escaping gives another digest and fails. A matcher's unset fields are left out of the text
// rather than written as null.
TEST(DigestProcessMatchers, CanonicalJsonThenSha256) {
  ProcessMatcher full = exe("Game.exe");
  full.command_line_contains = {"-a", "b\"c"};
  full.command_line_excludes = {"x"};
  // The digest takes the path as given, without normalising it: the backslash is escaped for JSON,
  // while the slash and the ü go in unchanged.
  full.path_contains = "steamapps\\common/ü";
  full.publisher = "Pub\n";
  full.parent_executable = "launcher.exe";
  ProcessMatcher control = exe("g.exe");
  control.publisher = std::string("\x01\x1f", 2);
  struct Case {
    std::vector<ProcessMatcher> list;
    std::string json;
  };
  const std::vector<Case> cases = {
      {{}, "[]"},
      {{exe("game.exe")}, R"([{"executable":"game.exe"}])"},
      {{full, control},
       R"([{"executable":"Game.exe","command_line_contains":["-a","b\"c"],)"
       R"("command_line_excludes":["x"],"path_contains":"steamapps\\common/ü",)"
       R"("publisher":"Pub\n","parent_executable":"launcher.exe"},)"
       R"({"executable":"g.exe","publisher":"\u0001\u001f"}])"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(digest_process_matchers(c.list), sha256_hex(c.json)) << c.json;
  }
  // Counts the expected text itself: 2 opening brackets, 12 for the quoted key, 1 colon, 10 for
  // the quoted name and 2 closing brackets make 27, which leaves no room for white space.
  EXPECT_EQ(std::string(R"([{"executable":"game.exe"}])").size(), 27u);
  // Letter case and order are not normalised away.
  EXPECT_NE(digest_process_matchers({{exe("game.exe")}}),
            digest_process_matchers({{exe("Game.exe")}}));
}

TEST(MatchProcessMatcher, FieldRules) {
  // The executable's case differs from the "game.exe" used in the matchers, so a true result also
  // shows that case is ignored.
  ScannedProcess game{
      .executable = "Game.EXE",
      .path = "C:\\Program Files (x86)\\Steam\\steamapps\\common\\Game\\game.exe",
      .command_line = "\"game.exe\" -GamePort 7777 -windowed",
      .publisher = "Studio Inc",
      .parent_executable = "Launcher.exe",
      .created = 5,
      .pid = 42,
  };
  // The same process with its details unknown. A constraint on an unknown detail fails, and so
  // does an exclude token: a missing command line does not prove that "-server" is absent. A
  // matcher with no constraint still fits.
  ScannedProcess no_details = game;
  no_details.command_line.reset();
  no_details.publisher.reset();
  no_details.parent_executable.reset();

  // Starts from a matcher that fits `game`, so a false result comes from the edit alone.
  auto m = [](auto&& edit) {
    ProcessMatcher matcher = exe("game.exe");
    edit(matcher);
    return matcher;
  };
  struct Case {
    ProcessMatcher matcher;
    const ScannedProcess* process;
    bool expect;
  };
  // Path and command-line constraints look for a part of the text, so "-Game" is found inside
  // "-GamePort" and "-WINDOW" excludes "-windowed". The publisher must agree as a whole: "STUDIO
  // INC" fits "Studio Inc", but "Studio" does not.
  const std::vector<Case> cases = {
      {exe("game.exe"), &game, true},
      {exe("game2.exe"), &game, false},
      {m([](ProcessMatcher& x) { x.path_contains = "Steam/SteamApps/common/Game"; }), &game, true},
      {m([](ProcessMatcher& x) { x.path_contains = "steamapps\\common\\Other"; }), &game, false},
      {m([](ProcessMatcher& x) { x.path_contains = "steamapps//common"; }), &game, false},
      {m([](ProcessMatcher& x) { x.publisher = "STUDIO INC"; }), &game, true},
      {m([](ProcessMatcher& x) { x.publisher = "Studio"; }), &game, false},
      {m([](ProcessMatcher& x) { x.publisher = "Studio Inc"; }), &no_details, false},
      {m([](ProcessMatcher& x) { x.parent_executable = "launcher.EXE"; }), &game, true},
      {m([](ProcessMatcher& x) { x.parent_executable = "launcher.exe"; }), &no_details, false},
      {m([](ProcessMatcher& x) { x.command_line_contains = {"-Game"}; }), &game, true},
      {m([](ProcessMatcher& x) {
         // One missing token is enough to fail: "-server" does not occur in the command line,
         // whatever the first token finds.
         x.command_line_contains = {"-game", "-server"};
       }),
       &game, false},
      {m([](ProcessMatcher& x) { x.command_line_excludes = {"-WINDOW"}; }), &game, false},
      {m([](ProcessMatcher& x) { x.command_line_excludes = {"-server"}; }), &game, true},
      {m([](ProcessMatcher& x) { x.command_line_excludes = {"-server"}; }), &no_details, false},
      {exe("game.exe"), &no_details, true},
      // An invalid matcher matches nothing even when every field agrees.
      {m([](ProcessMatcher& x) { x.command_line_contains = std::vector<std::string>(9, "-"); }),
       &game, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(match_process_matcher(cases[i].matcher, *cases[i].process), cases[i].expect)
        << "case " << i;
  }
  // The names are identical here, yet the result is false, because svchost.exe is a system
  // executable that validation refuses.
  ScannedProcess system = game;
  system.executable = "svchost.exe";
  EXPECT_FALSE(match_process_matcher(exe("svchost.exe"), system));
}

}  // namespace
}  // namespace quorvan::v1_data_plane
