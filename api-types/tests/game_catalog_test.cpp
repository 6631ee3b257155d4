/*
 * Pins down how catalogue entries and destination sets are read from JSON and written back.
 * Hand-written texts fix what is required, defaulted, skipped or refused, and round trips then
 * show that the writers produce text the readers turn into an equal record. The last test runs the
 * same texts under different reading rules, because a broken surrogate escape is judged
 * differently in a skipped value and in one that is kept.
 */
#include "api_types/backend/game_catalog.hpp"

#include <gtest/gtest.h>

#include <string>

#include "api_types/pipe/service_written_records.hpp"

namespace quorvan::api_types {
namespace {

using base::json::read_json;
using base::json::write_json;

// A destination socket is read as a JSON string through the one socket address parser.
base::Result<DestinationSocket, base::json::ReadError> read_destination(std::string_view text) {
  // A raw NUL is not legal inside a JSON string, so it is spelled as an escape and reaches the
  // address parser as a real character. Quotes and backslashes are not escaped, so the input must
  // contain neither.
  std::string json = "\"";
  for (char c : text) json += c == '\0' ? std::string("\\u0000") : std::string(1, c);
  return read_json<DestinationSocket>(json + "\"");
}

TEST(GameCatalog, DestinationSocketTextForms) {
  using namespace std::string_view_literals;
  for (auto bad : {"8.8.8.8"sv, "8.8.8.8:"sv, "8.8.8.8:65536"sv, "[::1:443"sv, "::1:443"sv,
                   "[::1]443"sv, "host:80"sv, "[::1%x]:1"sv, "[::1%0]:1"sv, "8.8.8.8\0x:443"sv,
                   "[2001:db8::1\0x]:443"sv}) {
    auto read = read_destination(bad);
    ASSERT_FALSE(read.ok()) << bad;
    EXPECT_NE(read.error().text().find("expected socket address"), std::string::npos)
        << read.error().text();
  }
  auto v6 = read_destination("[2001:db8::1%7]:65535");
  ASSERT_TRUE(v6.ok()) << v6.error().text();
  EXPECT_EQ(v6.value().socket.zone, 7u);
  EXPECT_EQ(v6.value().socket.port, 65535);
  EXPECT_EQ(v6.value().flow_label, 0u);
  // Ports are read as every socket address member reads them, leading zeros included.
  auto v4 = read_destination("8.8.8.8:01");
  ASSERT_TRUE(v4.ok()) << v4.error().text();
  // The port text "01" gives port 1.
  EXPECT_EQ(v4.value().socket, SocketAddress::ipv4({8, 8, 8, 8}, 1));
}

TEST(GameCatalog, EntryReadsItsMembersAndSkipsOthers) {
  // Keys match by exact case: "Slug" counts as an unknown member and is skipped, so the slug stays
  // "alpha" and no duplicate is reported. The unknown "format" inside the artwork is skipped as
  // well.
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
  // A matcher that names just its executable gets two empty lists and three absent optionals.
  expected.process_matchers.push_back({"a.exe", {}, {}, std::nullopt, std::nullopt, std::nullopt});
  expected.aliases = {"al"};
  expected.default_region_id = "eu";
  expected.game_wide_exit = true;
  expected.art = GameArtwork{"ab", 1, 2, 3, 4};
  EXPECT_EQ(*read, expected);

  // The slug alone is enough for an entry. A null artwork reads the same as an absent one, so the
  // result equals an entry with nothing else set.
  auto bare = read_json<GameCatalogEntry>(R"({"slug":"alpha","art":null})");
  ASSERT_TRUE(bare.ok()) << bare.error().text();
  GameCatalogEntry bare_expected;
  bare_expected.slug = "alpha";
  EXPECT_EQ(*bare, bare_expected);

  auto no_slug = read_json<GameCatalogEntry>(R"({"id":"g"})");
  ASSERT_FALSE(no_slug.ok());
  // The missing member is noticed at the closing brace, the tenth character of the text.
  EXPECT_EQ(no_slug.error().text(), "missing field `slug` at line 1 column 10");
}

TEST(GameCatalog, WrittenRecordsReadBackUnchanged) {
  // One entry fills the members and the other leaves all but the slug at their defaults, so both
  // forms pass through the writer. The quotes in the display name make it escape text.
  GameCatalogEntry full;
  full.id = "g";
  full.slug = "alpha";
  full.display_name = "Alpha \"One\"";
  full.executables = {"a.exe", "b.exe"};
  full.process_matchers.push_back({"a.exe", {"-x"}, {"-y"}, "bin", "Pub", "l.exe"});
  full.process_matchers.push_back({"b.exe", {}, {}, std::nullopt, std::nullopt, std::nullopt});
  full.aliases = {"al"};
  full.default_region_id = "eu";
  full.game_wide_exit = true;
  full.art = GameArtwork{"ab", 1, 2, 3, 4};
  GameCatalogEntry bare;
  bare.slug = "beta";
  for (const GameCatalogEntry& entry : {full, bare}) {
    auto read = read_json<GameCatalogEntry>(write_json(game_catalog_entry_to_json_tree(entry)));
    ASSERT_TRUE(read.ok()) << read.error().text();
    EXPECT_EQ(*read, entry) << entry.slug;
  }

  // An exact set with no sockets must come back as exact and empty, not as one of the dynamic
  // kinds.
  const Destinations kinds[] = {
      {Destinations::DynamicPublicIpv4{}},
      {Destinations::DynamicPublicIpv6{}},
      {Destinations::DynamicPublicIp{}},
      {Destinations::Exact{}},
      {Destinations::Exact{{DestinationSocket{*parse_socket_address("8.8.8.8:443")},
                            DestinationSocket{*parse_socket_address("[2001:db8::1%7]:53")}}}},
  };
  for (const auto& destinations : kinds) {
    // There are two ways to write destinations, straight to text and through a JSON tree. Each
    // output is read back on its own, so a change to one writer cannot hide behind the other.
    std::string text;
    write_destinations_json(destinations, text);
    auto read = read_json<Destinations>(text);
    ASSERT_TRUE(read.ok()) << read.error().text();
    EXPECT_EQ(*read, destinations) << text;
    auto from_tree = read_json<Destinations>(write_json(destinations_to_json_tree(destinations)));
    ASSERT_TRUE(from_tree.ok()) << from_tree.error().text();
    EXPECT_EQ(*from_tree, destinations) << text;
  }
}


// A skipped unknown value is only checked for being well-formed JSON under the install library's
// rules, so an unpaired surrogate escape in it passes there, in a catalogue record and among the
// members a dynamic destination ignores. A text that is read keeps refusing one, and the service's
// rules keep skipping a string by the rules of a read one.
TEST(GameCatalog, AnUnpairedSurrogateInASkippedValueIsWellFormedUnderInstallRules) {
  using base::json::ErrorPaths;
  using base::json::ReadRules;
  struct Case {
    const char* text;
    bool install_accepts;
  };
  // The object is left open here; each row adds one more member and supplies the closing brace.
  const std::string entry = R"({"id":"g","slug":"alpha","display_name":"Alpha","executables":[])";
  const Case entries[] = {
      {R"(,"x":"\ud800"})", true},
      {R"(,"x":"\udc00\ud800"})", true},
      {R"(,"x":["\ud800",{"y":"\udfff"}]})", true},
      {R"(,"x":"\ud800\udc00"})", true},
      {R"(,"x":"\uZ800"})", false},
      {R"(,"x":"\ud800)", false},
      {R"(,"slug":"\ud800"})", false},
  };
  for (const Case& c : entries) {
    const std::string text = entry + c.text;
    auto install = read_json<GameCatalogEntry>(text, ErrorPaths::omit, ReadRules::install);
    EXPECT_EQ(install.ok(), c.install_accepts) << text;
    auto service = read_json<GameCatalogEntry>(text, ErrorPaths::omit, ReadRules::service);
    // Among these rows the service rules accept just the proper pair, so the expectation is
    // computed from the row's text and not kept in a second column.
    EXPECT_EQ(service.ok(), std::string_view(c.text) == R"(,"x":"\ud800\udc00"})") << text;
  }

  // Unknown members are skipped for the dynamic kinds, where even "sockets" is ignored, but an
  // exact set refuses them. A repeated "kind" is refused in a dynamic set too.
  const Case destinations[] = {
      {R"({"kind":"dynamic_public_ip","x":"\ud800"})", true},
      {R"({"x":"\udc00\ud800","kind":"dynamic_public_ipv4"})", true},
      {R"({"kind":"dynamic_public_ipv6","sockets":["\ud800"]})", true},
      {R"({"kind":"exact","sockets":["\ud800"]})", false},
      {R"({"kind":"exact","sockets":["8.8.8.8:53"],"x":1})", false},
      {R"({"kind":"exact","sockets":[],"sockets":[]})", false},
      {R"({"kind":"dynamic_public_ip","kind":"dynamic_public_ip"})", false},
      {R"({"x":"\ud800"})", false},
      {R"({"kind":"dynamic_public_ip","x":"\ud800)", false},
  };
  for (const Case& c : destinations) {
    auto install = read_json<Destinations>(c.text, ErrorPaths::omit, ReadRules::install);
    EXPECT_EQ(install.ok(), c.install_accepts) << c.text;
  }
  // The kind comes last here, so the stray member can be judged only once the kind is known. The
  // same order without "x" is accepted below, which shows that the order is not what gets refused.
  auto exact = read_json<Destinations>(R"({"sockets":["8.8.8.8:53"],"x":"\ud800","kind":"exact"})",
                                       ErrorPaths::omit, ReadRules::install);
  EXPECT_FALSE(exact.ok());
  auto read = read_json<Destinations>(R"({"sockets":["8.8.8.8:53"],"kind":"exact"})",
                                      ErrorPaths::omit, ReadRules::install);
  ASSERT_TRUE(read.ok()) << read.error().text();
  EXPECT_EQ(*read, (Destinations{Destinations::Exact{
                       {DestinationSocket{*parse_socket_address("8.8.8.8:53")}}}}));
  // With no rules passed, these texts are refused, although the install rules accept both above.
  for (const char* text : {R"({"kind":"dynamic_public_ip","x":"\ud800"})",
                           R"({"x":"\udc00\ud800","kind":"dynamic_public_ipv4"})"}) {
    EXPECT_FALSE(read_json<Destinations>(text).ok()) << text;
  }
}

}  // namespace
}  // namespace quorvan::api_types
