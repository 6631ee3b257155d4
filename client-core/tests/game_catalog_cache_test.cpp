/*
 * Checks the rules a game catalogue must pass and the round trip of the cached catalogue through a
 * JSON file under LOCALAPPDATA. The fixture points that variable at a temporary directory, so
 * saving and loading stay inside it. Saving goes through a file ending in .tmp that takes the
 * final name at the end, and loading gives nothing if the file is unusable. The tests compare the
 * file's exact text as well as the loaded value, so a change of layout shows up too.
 */
#include "client_core/games/game_catalog_cache.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/machine/scoped_environment.hpp"
#include "testing/machine/temporary_directory.hpp"

namespace quorvan::client_core {
namespace {

namespace fs = std::filesystem;
using api_types::GameCatalogEntry;
using api_types::GameCatalogResponse;

// Fields not passed here keep the entry's defaults. The display name comes last because most cases
// need just a valid one.
GameCatalogEntry game(std::string id, std::string slug, std::vector<std::string> executables,
                      std::string display_name = "A Game") {
  GameCatalogEntry entry;
  entry.id = std::move(id);
  entry.slug = std::move(slug);
  entry.display_name = std::move(display_name);
  entry.executables = std::move(executables);
  return entry;
}

// Gives an empty string for a valid catalogue, so accepted and refused cases fit in one table.
std::string reason(const std::vector<GameCatalogEntry>& games) {
  GameCatalogResponse catalogue;
  catalogue.games = games;
  auto checked = validate_game_catalog(catalogue);
  return checked ? std::string() : checked.error().message;
}

TEST(GameCatalogValidation, FirstBrokenRuleGivesItsReason) {
  const std::vector<std::string> exe = {"game.exe"};
  const std::string many(17, 'x');
  std::vector<std::string> seventeen;
  // The names differ from one another, so the list of 17 fails for its length and not for
  // duplicates. The first 16 of them are accepted.
  for (int i = 0; i < 17; ++i) seventeen.push_back("g" + std::to_string(i) + ".exe");
  std::vector<std::string> sixteen(seventeen.begin(), seventeen.end() - 1);
  struct Case {
    std::vector<GameCatalogEntry> games;
    std::string reason;
  };
  // White space includes U+3000, the first id here. Ids ignore case but are not trimmed, so "id"
  // and " id " are two ids. Executables are trimmed and ignore case, so " Game.EXE " repeats
  // "game.exe". A name of 252 + 4 = 256 characters is too long. Two games may list the same
  // executable.
  const std::vector<Case> cases = {
      {{}, ""},
      {{game(" \xE3\x80\x80", "a", exe)}, "game catalogue contains an empty id"},
      {{game("Id", "a", exe), game("iD", "b", exe)}, "game catalogue contains duplicate ids"},
      {{game("id", "a", exe), game(" id ", "b", exe)}, ""},
      {{game("i", "  ", exe)}, "game catalogue contains an invalid slug"},
      {{game("i", std::string(64, 's'), exe)}, ""},
      {{game("i", std::string(65, 's'), exe)}, "game catalogue contains an invalid slug"},
      {{game("i", "Abc", exe), game("j", "abc", exe)}, "game catalogue contains duplicate slugs"},
      {{game("i", "a", exe, std::string(80, 'd'))}, ""},
      {{game("i", "a", exe, std::string(81, 'd'))},
       "game catalogue contains an invalid display name"},
      {{game("i", "a", exe, " ")}, "game catalogue contains an invalid display name"},
      {{game("i", "a", {})}, "game catalogue contains an invalid executable list"},
      {{game("i", "a", sixteen)}, ""},
      {{game("i", "a", seventeen)}, "game catalogue contains an invalid executable list"},
      {{game("i", "a", {"run.bat"})}, "game catalogue contains an invalid executable basename"},
      {{game("i", "a", {"bin/game.exe"})},
       "game catalogue contains an invalid executable basename"},
      {{game("i", "a", {"bin\\game.exe"})},
       "game catalogue contains an invalid executable basename"},
      {{game("i", "a", {"exe"})}, "game catalogue contains an invalid executable basename"},
      {{game("i", "a", {"   "})}, "game catalogue contains an invalid executable basename"},
      {{game("i", "a", {std::string(252, 'g') + ".exe"})},
       "game catalogue contains an invalid executable basename"},
      {{game("i", "a", {".exe", " Game.EXE "})}, ""},
      {{game("i", "a", {" Game.EXE ", "game.exe"})},
       "game catalogue contains duplicate executable basenames"},
      {{game("i", "a", exe), game("j", "b", exe)}, ""},
      // Rules run in order within a game: a broken slug is reported before broken executables.
      {{game("i", "", {})}, "game catalogue contains an invalid slug"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The index is printed because a case that expects success has an empty reason and could not
    // be told from the others.
    EXPECT_EQ(reason(cases[i].games), cases[i].reason) << "case " << i;
  }
}

class GameCatalogCache : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("LOCALAPPDATA", (dir_.path() / "local").string()); }

  CachedGameCatalog sample() const {
    CachedGameCatalog cached;
    cached.etag = "\"v7\"";
    cached.catalogue.version = 7;
    cached.catalogue.updated_at = 1700000000;
    cached.catalogue.games = {game("g1", "alpha", {"alpha.exe"}, "Alpha")};
    cached.catalogue.games[0].game_wide_exit = true;
    return cached;
  }

  // The directory is declared before the environment, so it is built first and is still there when
  // the environment object is destroyed.
  testing::TemporaryDirectory dir_;
  testing::ScopedEnvironment env_;
};

TEST_F(GameCatalogCache, SavedCatalogueLoadsBackInItsCompactLayout) {
  ASSERT_TRUE(save_cached_game_catalog(sample()));
  // The comparison is byte for byte: no spaces, a fixed key order, and the quotes that belong to
  // the tag escaped.
  EXPECT_EQ(dir_.get("local/Quorvan/games-v1.json"),
            R"({"etag":"\"v7\"","catalogue":{"version":7,"updated_at":1700000000,"games":[)"
            R"({"id":"g1","slug":"alpha","display_name":"Alpha","executables":["alpha.exe"],)"
            R"("process_matchers":[],"game_wide_exit":true}]}})");
  // A save that succeeds leaves no temporary file behind.
  EXPECT_FALSE(fs::exists(dir_.path() / "local/Quorvan/games-v1.json.tmp"));
  EXPECT_EQ(load_cached_game_catalog(), sample());

  // This save replaces the existing file. An absent tag is written as null, not left out, and
  // version 8 shows that the new content is what was loaded.
  CachedGameCatalog untagged = sample();
  untagged.etag.reset();
  untagged.catalogue.version = 8;
  ASSERT_TRUE(save_cached_game_catalog(untagged));
  EXPECT_TRUE(dir_.get("local/Quorvan/games-v1.json").starts_with(R"({"etag":null,)"));
  EXPECT_EQ(load_cached_game_catalog(), untagged);
}

TEST_F(GameCatalogCache, ReadingTakesKeysInAnyOrderAndAMissingTagAsAbsent) {
  // The unknown keys "extra" and "x" are ignored, and so is the white space around the document.
  dir_.put("local/Quorvan/games-v1.json",
           R"( {"catalogue":{"games":[],"updated_at":2,"version":1,"extra":0},"x":1} )");
  auto loaded = load_cached_game_catalog();
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->etag);
  EXPECT_EQ(loaded->catalogue.version, 1u);
}

TEST_F(GameCatalogCache, UnusableFilesGiveNoCacheAndStayInPlace) {
  // This text is well-formed JSON, but the ids "a" and "A" are equal without case, so loading must
  // apply the catalogue rules too.
  const std::string duplicate_ids =
      R"({"etag":"e","catalogue":{"version":1,"updated_at":1,"games":[)"
      R"({"id":"a","slug":"a","display_name":"A","executables":["a.exe"]},)"
      R"({"id":"A","slug":"b","display_name":"B","executables":["b.exe"]}]}})";
  // The other three files lack the catalogue, repeat the "etag" key, or have text after the
  // closing brace.
  for (const std::string& content :
       {duplicate_ids, std::string(R"({"etag":"e"})"),
        std::string(R"({"etag":"e","etag":"f","catalogue":{"version":1,"updated_at":1,"games":[]}})"),
        std::string(R"({"etag":null,"catalogue":{"version":1,"updated_at":1,"games":[]}} x)")}) {
    dir_.put("local/Quorvan/games-v1.json", content);
    EXPECT_FALSE(load_cached_game_catalog()) << content;
    // Loading reports no cache but neither deletes nor rewrites the file.
    EXPECT_EQ(dir_.get("local/Quorvan/games-v1.json"), content);
  }
}

TEST_F(GameCatalogCache, WithoutLocalAppDataThereIsNoCache) {
  env_.unset("LOCALAPPDATA");
  EXPECT_FALSE(game_catalog_cache_path());
  // Loading treats the missing variable as having no cache, while saving reports it as an error.
  EXPECT_FALSE(load_cached_game_catalog());
  auto saved = save_cached_game_catalog(sample());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, "LOCALAPPDATA is missing");
}

TEST_F(GameCatalogCache, AFailedRenameKeepsTheTemporaryFile) {
  // A folder where the cache file belongs cannot be deleted as a file, so the save stops after
  // writing its temporary file and reports the file system's reason.
  fs::create_directories(dir_.path() / "local/Quorvan/games-v1.json/inside");
  auto saved = save_cached_game_catalog(sample());
  ASSERT_FALSE(saved);
  EXPECT_FALSE(saved.error().message.empty());
  // The file left behind parses to the whole catalogue, so the save failed after its content had
  // been written completely.
  EXPECT_EQ(parse_cached_game_catalog(dir_.get("local/Quorvan/games-v1.json.tmp")).value(),
            sample());
}

}  // namespace
}  // namespace quorvan::client_core
