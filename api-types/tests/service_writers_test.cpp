/*
 * Pins the exact JSON of the bodies and records that the service writes: backend requests, relay
 * hellos, runtime pipe replies and catalogue trees. Most tests fill a table of written and
 * expected texts and compare it in one loop at the end, and small builders supply the records that
 * several rows share. Unlike a round trip, these rows compare bytes only; reading is covered by
 * the last test, which checks refusals. Texts made from a JSON tree have their keys in
 * alphabetical order, while the direct writers follow an order of their own.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api_types/backend/backend_requests.hpp"
#include "api_types/pipe/service_written_records.hpp"

namespace quorvan::api_types {
namespace {

using base::json::read_json;
using base::json::write_json;

// Measured in under a millisecond: every body that carries it reports 1 ms.
PhysicalRelayProbeResult probe_result() {
  // The stored latency is 0 while the expected text has `latency_ms` 1, so this record would not
  // survive a round trip unchanged. Nine attempts beside a single sample show that the count is
  // stored and not taken from the list.
  return {"p1", "198.51.100.7", {{0, 18446744073709551615u, "ab"}}, 9, 1700000000};
}
const char* const kProbeResultText =
    R"({"probe_id":"p1","endpoint_ip":"198.51.100.7","samples":[)"
    R"({"latency_ms":1,"nonce":18446744073709551615,"proof_hex":"ab"}],)"
    R"("attempted_samples":9,"sampled_at":1700000000})";

TEST(BackendRequestBodies, WriteKeysInOrderWithTheirOmissions) {
  struct Case {
    const char* name;
    std::string written;
    std::string text;
  };
  // Bytes not listed are zero, so with the last one set to 5 the address is 2001:db8::5, its run
  // of zeros shortened to `::`.
  std::array<std::uint8_t, 16> v6{0x20, 0x01, 0x0d, 0xb8};
  v6[15] = 5;
  std::vector<Case> cases;
  {
    // The first game has no relay path and no eligible exits. The empty path drops its key, but
    // the empty exit list is still written as `[]`.
    Gen2InitialRouteRequest r{
        "dev-1", {{{}, "game-a", {}}, {{"r1", "r2"}, "game-b", {"x1", "x2"}}}, {probe_result()}};
    std::string out;
    write_gen2_initial_route_request_json(r, out);
    cases.push_back(
        {"initial route request", out,
         R"({"registered_device_id":"dev-1","games":[)"
         R"({"slug":"game-a","eligible_exit_relay_ids":[]},)"
         R"({"relay_path":["r1","r2"],"slug":"game-b","eligible_exit_relay_ids":["x1","x2"]}],)"
         R"("client_latencies":[)" +
             std::string(kProbeResultText) + "]}"});
  }
  {
    Gen2DestinationProbeRequest r{"game-a", SocketAddress::ipv6(v6, 3074), {"x1"}};
    std::string out;
    write_gen2_destination_probe_request_json(r, out);
    cases.push_back(
        {"destination probe, IPv6 in brackets", out,
         R"({"game_slug":"game-a","destination":"[2001:db8::5]:3074","exits":["x1"]})"});
  }
  {
    // With an empty relay path the key is left out, so the object opens with the device id and
    // must not start with a stray comma.
    Gen2UdpTicketRequest r{{}, "dev-1", "game-a", "route-1", "x1", {}};
    std::string out;
    write_gen2_udp_ticket_request_json(r, out);
    cases.push_back({"UDP ticket without a path starts with the device", out,
                     R"({"registered_device_id":"dev-1","game_slug":"game-a","route_id":"route-1",)"
                     R"("exit_relay_id":"x1","client_latencies":[]})"});
    r.relay_path = {"r1"};
    r.client_latencies = {probe_result()};
    // The string still holds the first ticket. Clearing it does not harm the earlier row, which
    // has its own copy.
    out.clear();
    write_gen2_udp_ticket_request_json(r, out);
    cases.push_back({"UDP ticket with a path starts with it", out,
                     R"({"relay_path":["r1"],"registered_device_id":"dev-1","game_slug":"game-a",)"
                     R"("route_id":"route-1","exit_relay_id":"x1","client_latencies":[)" +
                         std::string(kProbeResultText) + "]}"});
  }
  {
    // The endpoint is written as given, here a host name instead of an address. No replies gives
    // an empty list next to five attempts.
    PhysicalRelayProbeResult none{"p2", "relay.example", {}, 5, 0};
    cases.push_back({"probe result without replies", write_json(none),
                     R"({"probe_id":"p2","endpoint_ip":"relay.example","samples":[],)"
                     R"("attempted_samples":5,"sampled_at":0})"});
  }
  for (const auto& c : cases) EXPECT_EQ(c.written, c.text) << c.name;
}

TEST(BackendRequestBodies, InitialRouteBodyBound) {
  Gen2InitialRouteRequest r{"", {}, {}};
  // Size of the body with an empty device id. It is measured rather than typed in, so a change to
  // the keys does not shift the test away from the limit.
  const std::size_t base_size = write_json(r).size();
  struct Case {
    std::size_t size;
    bool sent;
  };
  // The limit itself is still sent and one byte more is refused, which fixes the comparison as
  // inclusive.
  const Case cases[] = {{kInitialRouteRequestBound, true}, {kInitialRouteRequestBound + 1, false}};
  for (const auto& c : cases) {
    // Each 'd' needs no escape and adds one byte, so the body comes out at exactly `c.size`. The
    // sizes are unsigned, so this relies on the limit not being below `base_size`.
    r.registered_device_id.assign(c.size - base_size, 'd');
    auto body = encode_gen2_initial_route_request_body(r);
    // Fatal because the next lines read either the body or the error, and only one of them exists.
    ASSERT_EQ(body.ok(), c.sent) << c.size;
    if (c.sent) {
      EXPECT_EQ(body->size(), c.size);
    } else {
      EXPECT_EQ(body.error().message, "initial plan request bound");
    }
  }
}

// Gives every field its own value, 1 to 6, so that two arrays of equal length written in the wrong
// order still change the text.
runtime_pipe::Request completion_request() {
  runtime_pipe::Request r;
  r.schema = 1;
  r.installation.fill(1);
  r.binding.transaction.fill(2);
  r.binding.sequence = 3;
  r.binding.boot.fill(4);
  r.binding.candidate.fill(5);
  r.nonce.fill(6);
  return r;
}

// Builds the expected text of a byte array with one repeated value: `filled(2, 3)` gives
// `[2,2,2]`. The comma goes before each element but the first, and a count of 0 gives `[]`.
std::string filled(int value, int count) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) out += (i ? "," : "") + std::to_string(value);
  return out + "]";
}

TEST(ServiceWrittenRecords, RelayHelloAndRuntimePipeReplies) {
  // The pieces nest: the binding text goes into the request text, which both replies then contain,
  // so a change in the binding must show up in all of them.
  const std::string binding = R"({"transaction":)" + filled(2, 16) + R"(,"sequence":3,"boot":)" +
                              filled(4, 16) + R"(,"candidate":)" + filled(5, 32) + "}";
  const std::string request = R"({"schema":1,"installation":)" + filled(1, 16) + R"(,"binding":)" +
                              binding + R"(,"nonce":)" + filled(6, 16) + "}";
  V1SignedTicket ticket;
  // Claims that are not set are still written, as empty strings, empty lists or 0. The quote
  // inside the MAC must come out escaped.
  ticket.claims.version = 1;
  ticket.claims.path = {"r1"};
  ticket.mac = "m\"ac";
  const std::string ticket_text =
      R"({"claims":{"version":1,"session_id":"","account_id":"","device_id":"",)"
      R"("session_group":"","executable_basenames":[],"matchers_sha256":"","game_slug":"",)"
      R"("logical_route":"","path":["r1"],"issued_at":0,"expires_at":0},"mac":"m\"ac"})";
  struct Case {
    const char* name;
    std::string written;
    std::string text;
  };
  std::vector<Case> cases;
  std::string out;
  serialize_relay_hello({ticket, 0, "00ff", std::nullopt}, out);
  cases.push_back(
      {"hello without hop MAC", out,
       R"({"ticket":)" + ticket_text + R"(,"hop_index":0,"nonce":"00ff","hop_mac":null})"});
  out.clear();
  // The largest 64-bit hop index, and a MAC that is present. Without one, as in the row before,
  // the key stays and is null.
  serialize_relay_hello({ticket, 18446744073709551615u, "n", "mac"}, out);
  cases.push_back({"hello with hop MAC", out,
                   R"({"ticket":)" + ticket_text +
                       R"(,"hop_index":18446744073709551615,"nonce":"n","hop_mac":"mac"})"});
  out.clear();
  write_transaction_binding_json(completion_request().binding, out);
  cases.push_back({"transaction binding", out, binding});
  out.clear();
  write_runtime_completion_request_json(completion_request(), out);
  cases.push_back({"completion request", out, request});
  out.clear();
  // Bytes are written as a list of numbers, so 0 and 255 need no escaping, and an empty string of
  // bytes becomes `[]`.
  write_runtime_reply_json({completion_request(), {0, 255, 7}, {}}, out);
  cases.push_back({"reply with byte strings of any length", out,
                   R"({"request":)" + request + R"(,"native":[0,255,7],"policy":[]})"});
  out.clear();
  write_busy_reply_json({completion_request(), 4}, out);
  cases.push_back({"busy reply", out, R"({"request":)" + request + R"(,"scopes":4})"});
  for (const auto& c : cases) EXPECT_EQ(c.written, c.text) << c.name;
}

TEST(ServiceWrittenRecords, ProcessMatcherTreeLeavesOutEmptyMembers) {
  struct Case {
    ProcessMatcher matcher;
    const char* text;
  };
  // The initialiser order is not the written order: after the two lists come the path part, the
  // publisher and then the parent, while the text is sorted by key. Empty lists and absent values
  // lose their key, but a publisher that is present and empty is kept as "", as the last row
  // shows.
  const Case cases[] = {
      {{"game.exe", {}, {}, std::nullopt, std::nullopt, std::nullopt},
       R"({"executable":"game.exe"})"},
      {{"game.exe", {"-a"}, {"-b"}, "bin", "Pub", "launcher.exe"},
       R"({"command_line_contains":["-a"],"command_line_excludes":["-b"],)"
       R"("executable":"game.exe","parent_executable":"launcher.exe","path_contains":"bin",)"
       R"("publisher":"Pub"})"},
      {{"game.exe", {}, {"-b"}, std::nullopt, "", std::nullopt},
       R"({"command_line_excludes":["-b"],"executable":"game.exe","publisher":""})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(write_json(process_matcher_to_json_tree(c.matcher)), c.text);
}

// Returns a new entry on each call, so a test can change its copy without affecting the bare row.
// The members not set here are the ones whose keys the bare text must lack.
GameCatalogEntry bare_entry() {
  GameCatalogEntry entry;
  entry.id = "g1";
  entry.slug = "game";
  entry.display_name = "Game";
  entry.executables = {"g.exe"};
  entry.process_matchers.push_back({"g.exe", {}, {}, std::nullopt, std::nullopt, std::nullopt});
  return entry;
}

TEST(ServiceWrittenRecords, CatalogueTreesAndDestinations) {
  GameCatalogEntry full = bare_entry();
  full.process_matchers[0].publisher = "Pub";
  full.aliases = {"gm", "the game"};
  full.default_region_id = "eu-west";
  full.game_wide_exit = true;
  // Positional order is hash, width, height, bytes, update time, while the text is sorted by key.
  // The distinct values show that each number lands under the right name.
  full.art = GameArtwork{"ab01", 4294967295u, 1, 18446744073709551615u, 1700000000};
  // The parse results are dereferenced without a check, so both literals must be valid socket
  // addresses. The second carries a scope id, which has to stay inside the brackets as `%7`.
  const Destinations exact{Destinations::Exact{
      {DestinationSocket{*parse_socket_address("8.8.8.8:443")},
       DestinationSocket{*parse_socket_address("[2001:db8::1%7]:53")}}}};
  // An exact set with no sockets must keep its kind and an empty list, so that it cannot be
  // mistaken for one of the dynamic kinds.
  const Destinations none{Destinations::Exact{}};
  const Destinations any{Destinations::DynamicPublicIp{}};
  auto text = [](const Destinations& d) {
    // Starts with a character already in place to show that the writer appends: the expected texts
    // begin with `x`, and a writer that cleared the string would lose it.
    std::string out = "x";
    write_destinations_json(d, out);
    return out;
  };
  struct Case {
    const char* name;
    std::string written;
    const char* text;
  };
  const Case cases[] = {
      {"bare entry", write_json(game_catalog_entry_to_json_tree(bare_entry())),
       R"({"display_name":"Game","executables":["g.exe"],"id":"g1",)"
       R"("process_matchers":[{"executable":"g.exe"}],"slug":"game"})"},
      {"full entry", write_json(game_catalog_entry_to_json_tree(full)),
       R"({"aliases":["gm","the game"],"art":{"bytes":18446744073709551615,"height":1,)"
       R"("sha256":"ab01","updated_at":1700000000,"width":4294967295},)"
       R"("default_region_id":"eu-west","display_name":"Game","executables":["g.exe"],)"
       R"("game_wide_exit":true,"id":"g1","process_matchers":[{"executable":"g.exe",)"
       R"("publisher":"Pub"}],"slug":"game"})"},
      {"artwork of zeros", write_json(game_artwork_to_json_tree(GameArtwork{})),
       R"({"bytes":0,"height":0,"sha256":"","updated_at":0,"width":0})"},
      {"exact tree", write_json(destinations_to_json_tree(exact)),
       R"({"kind":"exact","sockets":["8.8.8.8:443","[2001:db8::1%7]:53"]})"},
      {"empty exact tree", write_json(destinations_to_json_tree(none)),
       R"({"kind":"exact","sockets":[]})"},
      {"ipv4 tree",
       write_json(destinations_to_json_tree(Destinations{Destinations::DynamicPublicIpv4{}})),
       R"({"kind":"dynamic_public_ipv4"})"},
      {"ipv6 tree",
       write_json(destinations_to_json_tree(Destinations{Destinations::DynamicPublicIpv6{}})),
       R"({"kind":"dynamic_public_ipv6"})"},
      {"exact text", text(exact),
       R"(x{"kind":"exact","sockets":["8.8.8.8:443","[2001:db8::1%7]:53"]})"},
      {"empty exact text", text(none), R"(x{"kind":"exact","sockets":[]})"},
      {"dynamic text", text(any), R"(x{"kind":"dynamic_public_ip"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.written, c.text) << c.name;
}

TEST(ServiceWrittenRecords, ReaderRefusals) {
  struct Case {
    // A plain function pointer, which lets one table hold readers for different record types. The
    // lambdas below convert to it because they capture nothing and return `std::string`.
    std::string (*read)(std::string_view);
    std::string text;
    const char* message;
  };
  auto probe = [](std::string_view t) -> std::string {
    auto r = read_json<Gen2DestinationProbeRequest>(t);
    // An accepted text gives "ok", which matches no expected message, so the row fails without
    // asking a successful result for its error.
    return r.ok() ? "ok" : r.error().text();
  };
  auto udp = [](std::string_view t) -> std::string {
    auto r = read_json<Gen2UdpTicketRequest>(t);
    return r.ok() ? "ok" : r.error().text();
  };
  auto hello = [](std::string_view t) -> std::string {
    auto r = read_json<RelayHello>(t);
    return r.ok() ? "ok" : r.error().text();
  };
  // The port 99999 is above 65535, so the address is refused at its closing quote, column 44. The
  // ticket writer leaves out an empty `relay_path`, yet null in its place is refused as not being
  // a sequence. In the last row the empty `claims` object fails at its own closing brace, column
  // 22, before the missing hop fields of the outer record matter.
  const Case cases[] = {
      {probe, R"({"game_slug":"g","destination":"[::1]:99999","exits":[]})",
       "invalid value: string \"[::1]:99999\", expected socket address at line 1 column 44"},
      {probe, R"({"game_slug":"g","exits":[]})", "missing field `destination` at line 1 column 28"},
      {udp, R"({"relay_path":null})",
       "invalid type: null, expected a sequence at line 1 column 18"},
      {udp, R"({"route":1})",
       "unknown field `route`, expected one of `relay_path`, `registered_device_id`, `game_slug`, "
       "`route_id`, `exit_relay_id`, `client_latencies` at line 1 column 8"},
      {hello, R"({"ticket":{"claims":{},"mac":"m"}})",
       "missing field `version` at line 1 column 22"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.message) << c.text;
}

}  // namespace
}  // namespace quorvan::api_types
