/*
 * Pins the JSON form of the game catalogue, its artwork and the client's routing, time and
 * transport records. The tests build a value, compare the written text with a literal, and read
 * many of them back. Key order, which fields are left out and which are written as null are
 * therefore all part of what is checked. The reading tests cover unknown, repeated and missing
 * keys.
 */
#include <gtest/gtest.h>

#include <string>

#include "api_types/backend/game_catalog.hpp"
#include "api_types/pipe/routing_config.hpp"
#include "api_types/status/service_command.hpp"
#include "api_types/backend/transport_offer.hpp"

namespace quorvan::api_types {
namespace {

// The smallest entry the writing test uses: the optional fields stay unset, so their keys must not
// appear. Each call returns a fresh value for the test to change.
GameCatalogEntry plain_entry() {
  GameCatalogEntry e;
  e.id = "g1";
  e.slug = "alpha";
  e.display_name = "Alpha";
  e.executables = {"a.exe"};
  e.process_matchers.push_back({"a.exe", {}, {}, std::nullopt, std::nullopt, std::nullopt});
  return e;
}

TEST(CatalogueMessages, AnEntryLeavesOutWhatItDoesNotHaveAndReadsBackEqual) {
  GameCatalogEntry full = plain_entry();
  full.aliases = {"al"};
  full.default_region_id = "eu";
  full.game_wide_exit = true;
  // The zero updated_at is deliberate: inside the artwork object it is still written, not treated
  // as absent.
  full.art = GameArtwork{"ab", 1, 2, 3, 0};
  full.process_matchers[0].command_line_contains = {"-x"};
  full.process_matchers[0].parent_executable = "l.exe";
  std::string out;
  // Both entries go into one array, so the expected text shows the short and the full form side by
  // side, and the comma between them.
  write_game_catalog_entries({plain_entry(), full}, out);
  EXPECT_EQ(out,
            R"([{"id":"g1","slug":"alpha","display_name":"Alpha","executables":["a.exe"],)"
            R"("process_matchers":[{"executable":"a.exe"}]},)"
            R"({"id":"g1","slug":"alpha","display_name":"Alpha","executables":["a.exe"],)"
            R"("process_matchers":[{"executable":"a.exe","command_line_contains":["-x"],)"
            R"("parent_executable":"l.exe"}],"aliases":["al"],"default_region_id":"eu",)"
            R"("game_wide_exit":true,"art":{"sha256":"ab","width":1,"height":2,"bytes":3,)"
            R"("updated_at":0}}])");
  GameCatalogResponse catalog{5, 6, {full}};
  std::string cached;
  write_game_catalog_response_json(catalog, cached);
  // Searching backwards from position 0 can only match at index 0, so this is a prefix check.
  EXPECT_EQ(cached.rfind(R"({"version":5,"updated_at":6,"games":[{"id":"g1")", 0), 0u) << cached;
  auto read = read_game_catalog_response_json(cached);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, catalog);
  std::string empty;
  // An empty catalogue still writes its games key, as an empty array.
  write_game_catalog_response_json({7, 8, {}}, empty);
  EXPECT_EQ(empty, R"({"version":7,"updated_at":8,"games":[]})");
}

TEST(CatalogueMessages, ReplyReading) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;  // empty: reads
  };
  // The last row has "Slug" with a capital: it is skipped as an unknown key, so the complaint is
  // about the missing slug. Unknown keys are tolerated, but a repeated known key is not.
  const Case cases[] = {
      {"unknown keys skipped", R"({"version":1,"updated_at":2,"games":[],"etag":"x"})", ""},
      {"no version", R"({"updated_at":2,"games":[]})", "missing field `version`"},
      {"a version given twice", R"({"version":1,"version":1,"updated_at":2,"games":[]})",
       "duplicate field `version`"},
      {"an entry without its slug", R"({"version":1,"updated_at":2,"games":[{"Slug":"a"}]})",
       "missing field `slug`"},
  };
  for (const auto& c : cases) {
    auto read = read_game_catalog_response_json(c.text);
    if (c.expected.empty()) {
      // GoogleTest evaluates the streamed text only when the check fails, so error() is not called
      // on a successful read.
      EXPECT_TRUE(read) << c.name << ": " << read.error().text();
    } else {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error().message, c.expected) << c.name;
    }
  }
}

TEST(CatalogueMessages, EntryKeysAreMatchedWholeAndCaseSensitively) {
  const char* keys[] = {"id",      "slug",           "display_name",      "executables",
                        "process_matchers", "aliases", "default_region_id", "game_wide_exit",
                        "art"};
  // The index of a key is its position in the written entry, 0 for id up to 8 for art. Reordering
  // the fields means changing this list with them.
  for (std::uint8_t i = 0; i < 9; ++i) EXPECT_EQ(match_game_catalog_entry_field(keys[i]), i);
  // 9 is one past the last key and means no match. The names tried are a different case, a prefix,
  // a longer word, the empty string and a trailing space.
  for (const char* other : {"Slug", "slu", "slugs", "", "art "}) {
    EXPECT_EQ(match_game_catalog_entry_field(other), 9) << other;
  }
}

TEST(CatalogueMessages, ArtworkNullIsNoArtwork) {
  // Two layers are involved: the result says whether reading worked, and the optional inside says
  // whether there is artwork. Null, even after spaces, is a successful read of nothing.
  auto none = read_optional_game_artwork_json("  null");
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(*none);
  auto art = read_optional_game_artwork_json(
      R"({"sha256":"ab","width":1,"height":2,"bytes":3,"updated_at":4})");
  ASSERT_TRUE(art) << art.error().text();
  EXPECT_EQ(*art, (GameArtwork{"ab", 1, 2, 3, 4}));
  std::string out;
  write_game_artwork(**art, out);
  EXPECT_EQ(out, R"({"sha256":"ab","width":1,"height":2,"bytes":3,"updated_at":4})");
  // A string is neither null nor an object, so it is an error and not taken as missing artwork.
  EXPECT_FALSE(read_optional_game_artwork_json(R"("ab")"));
  // Slug alone is enough to read an entry; the other fields keep their defaults.
  auto absent = base::json::read_json<GameCatalogEntry>(R"({"slug":"a","art":null})");
  ASSERT_TRUE(absent) << absent.error().text();
  EXPECT_FALSE(absent->art);
}

// The command records the client writes: flags only when set, unknown times left out, an absent
// interface written as null; each reads back equal.
TEST(LocalCommandRecords, WrittenWithTheirSkipRules) {
  // Fields not set here keep their defaults, which is what the first expected text depends on.
  V1RoutingConfig config;
  config.route_set_id = "rs";
  V1ServerTime time{10, 2, std::nullopt, std::nullopt};
  V1TransportOffer offer;
  offer.ingress_address = "1.2.3.4:5";
  offer.ingress_tls_name = "r";
  // Among the preferences, false flags such as standby are written, while strict_ingress is absent
  // until it is set. The same goes for physical_exits and max_exit_groups at the top level.
  EXPECT_EQ(base::json::write_json(config),
            R"({"route_set_id":"rs","default_exit_region_id":"","candidates":[],"links":[],)"
            R"("preferences":{"pinned_exit_region_id":null,"preferred_exit_region_id":null,)"
            R"("excluded_exit_region_ids":[],"preferred_ingress_relay_id":null,)"
            R"("excluded_relay_ids":[],"game_wide_exit":false,"standby":false,)"
            R"("direct_probes":false,"preferred_interface_id":null}})");
  EXPECT_EQ(base::json::write_json(time), R"({"unix_ms":10,"uncertainty_ms":2})");
  EXPECT_NE(base::json::write_json(offer).find(R"("interface_id":null)"), std::string::npos);
  config.physical_exits = true;
  config.max_exit_groups = 3;
  config.preferences.strict_ingress = true;
  // Presence decides, not the value: an age of 0 is known and must be written, unlike the empty
  // optional before.
  time.sample_age_ms = 0;
  time.exported_boot_ms = 4;
  const std::string written = base::json::write_json(config);
  // The neighbouring key is part of the search, so this also fixes where strict_ingress stands.
  EXPECT_NE(written.find(R"("preferred_ingress_relay_id":null,"strict_ingress":true,)"),
            std::string::npos);
  const std::string tail = R"(,"physical_exits":true,"max_exit_groups":3})";
  // Compares the last characters of the text, which shows that these two keys follow preferences
  // and close the record.
  EXPECT_EQ(written.substr(written.size() - tail.size()), tail);
  EXPECT_EQ(base::json::write_json(time),
            R"({"unix_ms":10,"uncertainty_ms":2,"sample_age_ms":0,"exported_boot_ms":4})");
  auto config_back = base::json::read_json<V1RoutingConfig>(written);
  ASSERT_TRUE(config_back) << config_back.error().text();
  // Writing the value again and comparing texts catches a set field the reader lost: without
  // max_exit_groups 3, for example, the second text would be shorter.
  EXPECT_EQ(base::json::write_json(*config_back), written);
  auto time_back = base::json::read_json<V1ServerTime>(base::json::write_json(time));
  ASSERT_TRUE(time_back) << time_back.error().text();
  // Checks that 0 comes back as a present value, not as an empty optional.
  EXPECT_EQ(time_back->sample_age_ms, 0u);
  EXPECT_EQ(time_back->exported_boot_ms, 4u);
}

}  // namespace
}  // namespace quorvan::api_types
