#include "api_types/game_catalog.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvan::api_types {
namespace {

using base::json::read_json;

TEST(GameCatalog, DestinationSocketTextForms) {
  for (const char* bad : {"8.8.8.8", "8.8.8.8:", "8.8.8.8:65536", "8.8.8.8:01", "[::1:443",
                          "::1:443", "[::1]443", "host:80", "[::1%x]:1"}) {
    EXPECT_FALSE(parse_destination_socket(bad).has_value()) << bad;
  }
  auto v6 = parse_destination_socket("[2001:db8::1%7]:65535");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->socket.zone, 7u);
  EXPECT_EQ(v6->socket.port, 65535);
}

TEST(GameCatalog, EntryReadsItsMembersAndSkipsOthers) {
  auto read = read_json<GameCatalogEntry>(
      R"({"id":"g","slug":"alpha","Slug":"x","display_name":"Alpha","executables":["a.exe"],)"
      R"("process_matchers":[{"executable":"a.exe"}],"aliases":["al"],"default_region_id":"eu",)"
      R"("game_wide_exit":true,"art":{"sha256":"ab","width":1,"height":2,"bytes":3,)"
      R"("updated_at":4,"format":"png"}})");
  ASSERT_TRUE(read.ok()) << read.error().text();
  GameCatalogEntry expected;
  expected.id = "g";
  expected.slug = "alpha";
  expected.display_name = "Alpha";
  expected.executables = {"a.exe"};
  expected.process_matchers.push_back({"a.exe", {}, {}, std::nullopt, std::nullopt, std::nullopt});
  expected.aliases = {"al"};
  expected.default_region_id = "eu";
  expected.game_wide_exit = true;
  expected.art = GameArtwork{"ab", 1, 2, 3, 4};
  EXPECT_EQ(*read, expected);

  auto bare = read_json<GameCatalogEntry>(R"({"slug":"alpha","art":null})");
  ASSERT_TRUE(bare.ok()) << bare.error().text();
  GameCatalogEntry bare_expected;
  bare_expected.slug = "alpha";
  EXPECT_EQ(*bare, bare_expected);

  auto no_slug = read_json<GameCatalogEntry>(R"({"id":"g"})");
  ASSERT_FALSE(no_slug.ok());
  EXPECT_EQ(no_slug.error().text(), "missing field `slug` at line 1 column 10");
}

}  // namespace
}  // namespace quorvan::api_types
