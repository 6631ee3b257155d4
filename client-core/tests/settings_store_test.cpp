/*
 * Runs loading and saving of the client settings on real files in a temporary folder. A load
 * reports where its settings came from (defaults, the JSON file, a newer file, a quarantined one
 * or the earlier text files), and the tests check that origin together with the files left behind.
 * Saves are checked by content and by folder listing, so a stray temporary file fails a test. The
 * last test covers the replace step by itself.
 */
#include "client_core/settings/settings_store.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "client_core/games/library_operations.hpp"

namespace quorvan::client_core {
namespace {

namespace fs = std::filesystem;

// The helpers resolve names against folder_ at the time of the call, so a test can point them at
// another folder by reassigning it.
class SettingsStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random number keeps test processes that run at the same time out of each other's
    // folders.
    folder_ = fs::temp_directory_path() /
              ("settings-store-" + std::to_string(std::random_device{}()) + "-" +
               std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  // Binary mode keeps line ends and sizes exact, which the byte comparisons and the size limit
  // test need. The stream is a temporary, so the file is closed before the next statement loads
  // it.
  void put(const std::string& name, const std::string& content) {
    std::ofstream(folder_ / name, std::ios::binary) << content;
  }
  std::string get(const std::string& name) {
    std::ifstream in(folder_ / name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Directory iteration has no defined order, hence the sort. Subfolders are listed as well as
  // files.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path folder_;
};

TEST_F(SettingsStore, NoFilesGiveDefaultsAndWriteNothing) {
  auto loaded = load_client_settings(folder_);
  EXPECT_EQ(loaded.origin, SettingsOrigin::Defaults);
  EXPECT_EQ(loaded.settings, ClientSettings{});
  EXPECT_TRUE(names().empty());
}

TEST_F(SettingsStore, AVersionOneFileIsWrittenBackByteForByteThroughItsTemporaryName) {
  ClientSettings canonical;
  const std::string text = format_client_settings(canonical);
  put("client-settings.json", text);
  auto loaded = load_client_settings(folder_);
  ASSERT_EQ(loaded.origin, SettingsOrigin::Loaded);
  // A leftover temporary of the right name is replaced; one of the appended name is never used.
  put("client-settings.tmp", "stale");
  // The listing below also shows that default settings, which select no game, leave no
  // selected-game.txt or route.txt.
  ASSERT_TRUE(save_client_settings(folder_, loaded.settings));
  EXPECT_EQ(get("client-settings.json"), text);
  EXPECT_EQ(names(), (std::vector<std::string>{"client-settings.json"}));
}

// The version stays 2 after loading instead of being lowered to the one this client writes. The
// refused save must leave the same bytes and no temporary file.
TEST_F(SettingsStore, ANewerFileLoadsReadOnlyAndASaveChangesNoFile) {
  put("client-settings.json", R"({"version":2,"selected_game":"zilo"})");
  auto loaded = load_client_settings(folder_);
  ASSERT_EQ(loaded.origin, SettingsOrigin::Newer);
  EXPECT_EQ(loaded.settings.version, 2u);
  auto saved = save_client_settings(folder_, loaded.settings);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, "settings were written by a newer Quorvan client");
  EXPECT_EQ(get("client-settings.json"), R"({"version":2,"selected_game":"zilo"})");
  EXPECT_EQ(names(), (std::vector<std::string>{"client-settings.json"}));
}

// Zero is raised to 1 in memory, and the origin is still Loaded; Migrated is for the text files.
TEST_F(SettingsStore, VersionZeroLoadsAsOne) {
  put("client-settings.json", R"({"version":0})");
  auto loaded = load_client_settings(folder_);
  EXPECT_EQ(loaded.origin, SettingsOrigin::Loaded);
  EXPECT_EQ(loaded.settings.version, 1u);
}

// An earlier .bad file is overwritten: "older" gives way to the damaged "{", and the original name
// is free afterwards.
TEST_F(SettingsStore, DamagedOversizedOrFolderShapedFilesAreQuarantined) {
  put("client-settings.json.bad", "older");
  put("client-settings.json", "{");
  auto loaded = load_client_settings(folder_);
  EXPECT_EQ(loaded.origin, SettingsOrigin::Quarantined);
  EXPECT_EQ(get("client-settings.json.bad"), "{");
  EXPECT_FALSE(fs::exists(folder_ / "client-settings.json"));

  // Exactly at the limit is read; a byte more is not.
  std::string at_limit = R"({"version":1})";
  // Trailing spaces keep the JSON valid, so size alone decides between the two loads: 13 bytes of
  // text plus padding up to the limit, then one byte more.
  at_limit.append(kSettingsFileLimit - at_limit.size(), ' ');
  put("client-settings.json", at_limit);
  EXPECT_EQ(load_client_settings(folder_).origin, SettingsOrigin::Loaded);
  put("client-settings.json", at_limit + " ");
  EXPECT_EQ(load_client_settings(folder_).origin, SettingsOrigin::Quarantined);

  // Clears the .bad file of the previous step, so that the folder put in place of the settings
  // file can be moved to that name whole.
  fs::remove(folder_ / "client-settings.json.bad");
  fs::create_directory(folder_ / "client-settings.json");
  EXPECT_EQ(load_client_settings(folder_).origin, SettingsOrigin::Quarantined);
  EXPECT_TRUE(fs::is_directory(folder_ / "client-settings.json.bad"));
}

TEST_F(SettingsStore, EarlierTextFilesMigrate) {
  struct Case {
    // The contents of selected-game.txt and route.txt; an empty optional means that the file does
    // not exist.
    std::optional<std::string> selected, route;
    std::string game;
    std::optional<std::string> selected_after, region, legacy;
  };
  // The route text is split at commas: "syd,auto" gives the region syd and no legacy route, ",x"
  // no region and the legacy route x, and in "syd,old,more" the third part is ignored. Without a
  // selected game the route goes to "zilo", yet nothing becomes selected. The name is trimmed,
  // including the no-break space (C2 A0 in UTF-8). "Zilo Game" is dropped as a key and as the
  // selection, so its region column is not compared.
  const Case cases[] = {
      {std::nullopt, "syd,auto", "zilo", std::nullopt, "syd", std::nullopt},
      {std::nullopt, ",x", "zilo", std::nullopt, std::nullopt, "x"},
      {"  Zilo Game \n", "fra", "Zilo Game", std::nullopt, "fra", std::nullopt},
      {"\xC2\xA0other\n", "syd,old,more", "other", "other", "syd", "old"},
  };
  for (const auto& c : cases) {
    // Cases that lack one of the text files depend on its absence, so nothing may remain from the
    // case before.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    if (c.selected) put("selected-game.txt", *c.selected);
    if (c.route) put("route.txt", *c.route);
    auto loaded = load_client_settings(folder_);
    ASSERT_EQ(loaded.origin, SettingsOrigin::Migrated) << c.game;
    EXPECT_EQ(loaded.settings.selected_game, c.selected_after) << c.game;
    // A game key that is no slug is dropped by the repair.
    auto it = loaded.settings.games.find(c.game);
    if (c.game == "Zilo Game") {
      EXPECT_EQ(it, loaded.settings.games.end());
      continue;
    }
    ASSERT_NE(it, loaded.settings.games.end()) << c.game;
    EXPECT_EQ(it->second.default_region, c.region) << c.game;
    EXPECT_EQ(it->second.legacy_route, c.legacy) << c.game;
  }
}

TEST_F(SettingsStore, ASaveWritesTheSelectedGameAndItsRouteBeside) {
  ClientSettings s;
  s.selected_game = "zilo";
  get_or_insert_game_settings(s, "zilo").default_region = "syd";
  // Neither of these two levels exists yet, so the save has to create them.
  const fs::path nested = folder_ / "a" / "Quorvan";
  folder_ = nested;
  ASSERT_TRUE(save_client_settings(nested, s));
  EXPECT_EQ(get("selected-game.txt"), "zilo");
  // The game has a region but no legacy route, and "auto" fills the second place. The migration
  // reads this same form back as no legacy route.
  EXPECT_EQ(get("route.txt"), "syd,auto");
  EXPECT_EQ(names(), (std::vector<std::string>{"client-settings.json", "route.txt",
                                               "selected-game.txt"}));
  // All three files are present now, and the origin shows that the JSON file wins over the text
  // files.
  auto loaded = load_client_settings(nested);
  EXPECT_EQ(loaded.origin, SettingsOrigin::Loaded);
  EXPECT_EQ(loaded.settings, s);
  // Back to the fixture's own folder, so that TearDown removes the whole tree and not just its
  // innermost folder.
  folder_ = nested.parent_path().parent_path();
}

TEST(ReplaceFileViaTemp, TheTemporaryNameReplacesTheLastExtension) {
  const fs::path folder = fs::temp_directory_path() /
                          ("replace-" + std::to_string(std::random_device{}()));
  fs::create_directories(folder);
  fs::create_directory(folder / "noext.tmp");  // blocks the temporary of a name without one
  // Failure is the proof here: the write can only be stopped by the folder noext.tmp if that is
  // the temporary name it uses.
  EXPECT_FALSE(replace_file_via_temp(folder / "noext", "x"));
  EXPECT_TRUE(replace_file_via_temp(folder / "a.b.json", "y"));
  EXPECT_TRUE(fs::exists(folder / "a.b.json"));
  EXPECT_FALSE(fs::exists(folder / "a.b.tmp"));
  fs::remove_all(folder);
}

}  // namespace
}  // namespace quorvan::client_core
