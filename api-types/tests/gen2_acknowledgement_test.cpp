/*
 * Compares the exact bytes written for diagnostic events, diagnostic pages and acknowledgements,
 * and the exact messages given when such texts are refused. Builders supply small base records,
 * and each test changes the members it is about. Key order, null against a missing key, and empty
 * lists are part of the expected text, so a change in any of them fails here. Further tests cover
 * the text form of socket addresses, which events use for their destination, and the size limit on
 * an acknowledgement reply.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api_types/pipe/gen2_acknowledgement.hpp"
#include "api_types/pipe/gen2_diagnostic_page.hpp"
#include "api_types/net_address.hpp"

namespace quorvan::api_types {
namespace {

using base::json::read_json;
using base::json::Tree;
using base::json::write_json;

// "[v,v,...]" with n copies of v.
std::string repeated(const char* v, int n) {
  std::string out = "[";
  // The element becomes a std::string first, because two C string pointers cannot be added
  // together.
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + std::string(v);
  return out + "]";
}

// The numbers differ from member to member, so two swapped members would change the text. Three
// sit at the top of their range: 255, 65535 and 4294967295. Destination, digest and evidence stay
// unset for the tests to fill in.
V1Gen2ServiceDiagnosticEvent bare_event() {
  V1Gen2ServiceDiagnosticEvent e;
  e.sequence = 7;
  e.elapsed_ms = 1500;
  e.kind = "flow_open";
  e.scope = 3;
  e.policy_generation = 4;
  e.endpoint = 5;
  e.endpoint_sequence = 6;
  e.flow = 8;
  e.flow_sequence = 9;
  e.capture_sequence = 10;
  e.physical_exit[0] = 255;
  e.relay_flow = 11;
  e.relay_group = 65535;
  e.result = 4294967295u;
  return e;
}

// The text expected for bare_event, to be kept in step with it. It ends after a comma with the
// object still open, and each test adds the last three members and the brace.
const std::string kBareEventHead =
    R"({"sequence":7,"elapsed_ms":1500,"kind":"flow_open","scope":3,"policy_generation":4,)"
    R"("endpoint":5,"endpoint_sequence":6,"flow":8,"flow_sequence":9,"capture_sequence":10,)"
    R"("physical_exit":[255,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],"relay_flow":11,)"
    R"("relay_group":65535,"result":4294967295,)";

TEST(Gen2DiagnosticEvent, WritesEveryKeyInOrder) {
  struct Case {
    const char* name;
    V1Gen2ServiceDiagnosticEvent event;
    std::string tail;
  };
  V1Gen2ServiceDiagnosticEvent v6 = bare_event();
  // The bytes not listed start at zero, so with the last one set to 1 the address is 2001:db8::1.
  std::array<std::uint8_t, 16> v6_bytes{0x20, 0x01, 0x0d, 0xb8};
  v6_bytes[15] = 1;
  v6.destination = SocketAddress::ipv6(v6_bytes, 27015);
  v6.ticket_digest = std::array<std::uint8_t, 32>{};
  (*v6.ticket_digest)[31] = 9;
  Tree evidence = Tree::object();  // members added in descending key order
  evidence.insert("zeta", Tree::of_signed(-1));
  // A float with no fraction must keep its point and come out as 25.0, not 25.
  evidence.insert("mid", Tree::of_float(25.0));
  Tree inner = Tree::object();
  inner.insert("b", Tree());
  inner.insert("a", Tree::of_bool(true));
  evidence.insert("alpha", std::move(inner));
  v6.evidence = std::move(evidence);
  V1Gen2ServiceDiagnosticEvent v4 = bare_event();
  v4.destination = SocketAddress::ipv4({192, 0, 2, 10}, 443);
  // Evidence may be any JSON value, here a bare string and above an object.
  v4.evidence = Tree::of_string("x");

  const Case cases[] = {
      {"absent members are null", bare_event(),
       R"("destination":null,"ticket_digest":null,"evidence":null})"},
      {"ipv6 destination in brackets, evidence keys ascending", v6,
       R"("destination":"[2001:db8::1]:27015","ticket_digest":[)" +
           std::string("0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,9") +
           R"(],"evidence":{"alpha":{"a":true,"b":null},"mid":25.0,"zeta":-1}})"},
      {"ipv4 destination without brackets", v4,
       R"("destination":"192.0.2.10:443","ticket_digest":null,"evidence":"x"})"},
  };
  for (const auto& c : cases) {
    // The text already in the buffer must survive, which shows that the writer appends and does
    // not replace.
    std::string out = "prefix:";
    write_v1_gen2_service_diagnostic_event_json(c.event, out);
    EXPECT_EQ(out, "prefix:" + kBareEventHead + c.tail) << c.name;
  }
}

// False flags, zero counters and empty lists are all written out, so the service's oldest and
// newest appear as 0 although nothing sets them.
TEST(Gen2DiagnosticPage, KeepsFlagsAndEmptyLists) {
  V1Gen2DiagnosticPage page;
  page.schema = 1;
  page.application[0] = 1;
  page.scope = 2;
  page.policy_generation = 3;
  page.native_after = 4;
  page.native_next = 5;
  page.oldest = 6;
  page.newest = 7;
  page.overwritten = 8;
  page.more = false;
  page.gap = true;
  page.saturated = false;
  // The largest 64-bit value, 2^64 - 1, which must come out digit for digit; a detour through a
  // double would round it.
  page.native_sample_ms = 18446744073709551615u;
  page.service.after = 1;
  page.service.next = 2;
  page.service.expired = 3;
  page.service.gap = true;
  std::string out;
  write_v1_gen2_diagnostic_page_json(page, out);
  // Builds the 32 numbers without their closing bracket, which the next literal supplies.
  std::string app = "[1";
  for (int i = 0; i < 31; ++i) app += ",0";
  EXPECT_EQ(out, R"({"schema":1,"application":)" + app +
                     R"(],"scope":2,"policy_generation":3,"driver_epoch":)" + repeated("0", 16) +
                     R"(,"native_after":4,"native_next":5,"oldest":6,"newest":7,"overwritten":8,)"
                     R"("more":false,"gap":true,"saturated":false,)"
                     R"("native_sample_ms":18446744073709551615,"records":[],)"
                     R"("service":{"after":1,"next":2,"oldest":0,"newest":0,"overwritten":0,)"
                     R"("expired":3,"more":false,"gap":true,"saturated":false,"events":[]}})");
}

TEST(SocketAddressText, FormsAndParsesBack) {
  struct Case {
    SocketAddress address;
    const char* text;
  };
  // Splits each 16-bit group into two bytes, high byte first, so 0x2001 becomes 0x20, 0x01. The
  // array holds eight groups, and a longer list would write past its end.
  auto v6 = [](std::initializer_list<std::uint16_t> groups, std::uint16_t port,
               std::uint32_t zone = 0) {
    std::array<std::uint8_t, 16> b{};
    std::size_t i = 0;
    for (auto g : groups) {
      b[i++] = static_cast<std::uint8_t>(g >> 8);
      b[i++] = static_cast<std::uint8_t>(g & 0xff);
    }
    return SocketAddress::ipv6(b, port, zone);
  };
  // The longest run of zero groups shrinks to "::", and the first run wins a tie:
  // 2001:db8:0:0:1:0:0:1 becomes 2001:db8::1:0:0:1. A single zero group stays as 0. Addresses
  // under ::ffff end in dotted form, where c000 and 0201 give 192.0.2.1. Hex digits are lower
  // case, and a zone is written only when it is not 0.
  const Case cases[] = {
      {SocketAddress::ipv4({0, 0, 0, 0}, 0), "0.0.0.0:0"},
      {SocketAddress::ipv4({255, 255, 255, 255}, 65535), "255.255.255.255:65535"},
      {v6({0, 0, 0, 0, 0, 0, 0, 0}, 1), "[::]:1"},
      {v6({0, 0, 0, 0, 0, 0, 0, 1}, 2), "[::1]:2"},
      {v6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}, 3), "[2001:db8::1:0:0:1]:3"},
      {v6({0x2001, 0xdb8, 0, 1, 0, 0, 0, 1}, 4), "[2001:db8:0:1::1]:4"},
      {v6({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}, 5), "[2001:db8:0:1:1:1:1:1]:5"},
      {v6({1, 0, 0, 0, 0, 0, 0, 0}, 6), "[1::]:6"},
      {v6({0, 0, 0, 0, 0, 0xffff, 0xc000, 0x0201}, 7), "[::ffff:192.0.2.1]:7"},
      {v6({0xfe80, 0, 0, 0, 0, 0, 0, 0xABCD}, 8, 12), "[fe80::abcd%12]:8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_string(c.address), c.text);
    // Parsing the text again must give an equal address, zone included.
    auto back = parse_socket_address(c.text);
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(*back, c.address) << c.text;
  }
  // The port is required and must fit 16 bits, a host name is not resolved, IPv6 needs its
  // brackets and IPv4 must not have them. Zone 0 is refused, so an address without a zone has a
  // single spelling.
  const char* refused[] = {"",           "1.2.3.4",         "1.2.3.4:65536", "1.2.3.4:-1",
                           "1.2.3:80",   "host.example:80", "::1:80",        "[::1]",
                           "[::1]:",     "[::1%0]:80",      "[::1%x]:80",    "[1.2.3.4]:80",
                           "1.2.3.4: 80"};
  for (const char* text : refused) EXPECT_FALSE(parse_socket_address(text)) << text;
  // A socket address member is read without the zone its written form may carry.
  EXPECT_FALSE(parse_socket_address_member("[fe80::abcd%12]:8"));
  auto plain = parse_socket_address_member("[fe80::abcd]:8");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(to_string(*plain), "[fe80::abcd]:8");
  // The JSON reader applies the member rule, so the zone makes it refuse the text. Column 13 is
  // the closing quote, the last of the 13 characters.
  auto read = base::json::read_json<SocketAddress>(R"("[::1%3]:443")");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().text(),
            "invalid value: string \"[::1%3]:443\", expected socket address at line 1 column 13");
}

// The base for several tests: refused, with a reason and a budget, and the other members at their
// defaults.
V1Gen2Acknowledgement refused_ack() {
  V1Gen2Acknowledgement ack;
  ack.request_id = 42;
  ack.state = V1Gen2AcknowledgementState::refused;
  ack.status_budget_ms = 250;
  ack.refusal = V1Gen2Refusal::no_session;
  return ack;
}

TEST(Gen2Acknowledgement, WritesKeysByTheirRules) {
  const std::string epoch = repeated("0", 16);
  const std::string app32 = repeated("7", 32);
  struct Case {
    const char* name;
    V1Gen2Acknowledgement ack;
    std::string text;
  };
  std::vector<Case> cases;
  // A missing revision is written as null and an empty applications list as []. The diagnostics,
  // unavailable games, setup failures and notice have nothing to say here, so their keys are left
  // out.
  cases.push_back({"refused without applications", refused_ack(),
                   R"({"request_id":42,"selection_revision":null,"service_epoch":)" + epoch +
                       R"(,"state":"refused","status_budget_ms":250,"refusal":"no_session",)"
                       R"("applications":[]})"});
  {
    V1Gen2Acknowledgement ack;
    ack.request_id = 1;
    // Zero is a real revision and must be written as 0, not as null.
    ack.selection_revision = 0;
    ack.service_epoch.fill(255);
    // The state is not set in this block, so the expected "accepted_data" is also the default.
    ack.notice = V1Gen2Notice{};
    ack.notice->routing_paused = true;
    cases.push_back({"accepted: refusal null, notice with one member", ack,
                     R"({"request_id":1,"selection_revision":0,"service_epoch":)" +
                         repeated("255", 16) +
                         R"(,"state":"accepted_data","status_budget_ms":0,"refusal":null,)"
                         R"("applications":[],"notice":{"routing_paused":true}})"});
  }
  {
    V1Gen2Acknowledgement ack = refused_ack();
    ack.refusal.reset();
    ack.state = V1Gen2AcknowledgementState::accepted_data;
    // An empty status means unavailable, and an application without an identifier is written as
    // null.
    V1Gen2ApplicationStatus none{"a", std::nullopt, {}};
    V1Gen2ApplicationStatus ready{"b", std::array<std::uint8_t, 32>{}, {}};
    ready.application->fill(7);
    ready.status.value =
        V1Gen2TcpReadyRestartRequired{1, 2, 3, 4294967295u, V1Gen2UdpGuard::guard_present_bounded};
    ack.applications = {none, ready};
    ack.unavailable_games = {"c"};
    // In a setup failure "native" and "ntstatus" are written as null when absent, while the driver
    // members and the stop origin lose their keys.
    V1Gen2SetupFailure bare{"d", 19, std::nullopt, std::nullopt, 2, {}, {}, {}};
    // The status is written as an unsigned decimal: 0xC0000001 becomes 3221225473. As a signed
    // 32-bit number it would come out negative.
    V1Gen2SetupFailure full{"e",   1, 5, 0xC0000001u,
                            65535, 7, 8, V1Gen2StopOrigin{"driver", "arm", 9, 10}};
    // Zeros are values and stay in the text as 0, unlike the nulls of the first failure. A stop
    // origin without codes keeps just its kind and op.
    V1Gen2SetupFailure origin_only{"f", 20, 0,  0,
                                   1,   {}, {}, V1Gen2StopOrigin{"host", "stop", {}, {}}};
    ack.setup_failures = {bare, full, origin_only};
    // A notice that is present but empty is still written, as {}, which keeps it apart from no
    // notice at all.
    ack.notice = V1Gen2Notice{};
    cases.push_back(
        {"applications, unavailable games, set-up failures, empty notice", ack,
         R"({"request_id":42,"selection_revision":null,"service_epoch":)" + epoch +
             R"(,"state":"accepted_data","status_budget_ms":250,"refusal":null,"applications":[)"
             R"({"slug":"a","application":null,"status":{"state":"unavailable"}},)"
             R"({"slug":"b","application":)" +
             app32 +
             R"(,"status":{"state":"tcp_ready_restart_required","scope":1,"policy_generation":2,)"
             R"("grant_sequence":3,"remaining_ms":4294967295,"udp_guard":"guard_present_bounded"}}],)"
             R"("unavailable_games":["c"],"setup_failures":[)"
             R"({"slug":"d","step":19,"native":null,"ntstatus":null,"attempts":2},)"
             R"({"slug":"e","step":1,"native":5,"ntstatus":3221225473,"attempts":65535,)"
             R"("driver_step":7,"driver_status":8,)"
             R"("stop_origin":{"kind":"driver","op":"arm","ntstatus":9,"win32":10}},)"
             R"({"slug":"f","step":20,"native":0,"ntstatus":0,"attempts":1,)"
             R"("stop_origin":{"kind":"host","op":"stop"}}],"notice":{}})"});
  }
  {
    V1Gen2Acknowledgement ack = refused_ack();
    // emplace creates the notice inside the acknowledgement and returns a reference, so the lines
    // below fill the stored one.
    V1Gen2Notice& n = ack.notice.emplace();
    n.close_game_to_resume = {"g1"};
    n.stopping_in_background = true;
    n.direct_pending = true;
    n.game_files_changing = {"g2"};
    n.game_files_missing = {"g3", "g4"};
    n.playing_direct = {"g5"};
    // Inserted with "z" first, as the routes below are with "zz", while the expected text has both
    // maps in ascending key order.
    n.direct_reasons = {{"z", "late"}, {"a", "early"}};
    // A missing jitter is written as null.
    n.relay_quality = {{"g6", {10, std::nullopt, 0}}};
    // An absent ping time or set of metrics leaves no key in a route, but the empty relay list
    // stays as [].
    n.udp_routes["zz"] = {4294967295u, std::nullopt, {}, std::nullopt};
    n.udp_routes["aa"] = {1, 12, {"r1", "r2"}, V1Gen2RelayMetrics{1, 2, 1000}};
    cases.push_back(
        {"full notice, maps in ascending key order", ack,
         R"({"request_id":42,"selection_revision":null,"service_epoch":)" + epoch +
             R"(,"state":"refused","status_budget_ms":250,"refusal":"no_session",)"
             R"("applications":[],"notice":{"close_game_to_resume":["g1"],)"
             R"("stopping_in_background":true,"direct_pending":true,)"
             R"("game_files_changing":["g2"],"game_files_missing":["g3","g4"],)"
             R"("playing_direct":["g5"],"direct_reasons":{"a":"early","z":"late"},)"
             R"("relay_quality":[{"slug":"g6","metrics":{"ping_ms":10,"jitter_ms":null,)"
             R"("loss_permille":0}}],"udp_routes":{)"
             R"("aa":{"destination":1,"direct_icmp_ms":12,"relays":["r1","r2"],)"
             R"("relay_metrics":{"ping_ms":1,"jitter_ms":2,"loss_permille":1000}},)"
             R"("zz":{"destination":4294967295,"relays":[]}}}})"});
  }
  {
    V1Gen2Acknowledgement ack = refused_ack();
    ack.diagnostics = V1Gen2DiagnosticPage{};
    ack.diagnostics->records.push_back(Tree::of_unsigned(1));
    std::string page;
    // The expected text comes from the page writer itself, so this case tests where the page sits
    // among the other keys; its contents have their own test.
    write_v1_gen2_diagnostic_page_json(*ack.diagnostics, page);
    cases.push_back({"diagnostics between applications and the lists", ack,
                     R"({"request_id":42,"selection_revision":null,"service_epoch":)" + epoch +
                         R"(,"state":"refused","status_budget_ms":250,"refusal":"no_session",)"
                         R"("applications":[],"diagnostics":)" +
                         page + "}"});
  }
  for (const auto& c : cases) {
    std::string out = "x";
    // The leading "x" must still be there afterwards, so this writer too adds to what the buffer
    // holds.
    write_v1_gen2_acknowledgement_json(c.ack, out);
    EXPECT_EQ(out, "x" + c.text) << c.name;
    // The written text reads back to a record that writes the same bytes.
    auto back = read_v1_gen2_acknowledgement_json(c.text);
    ASSERT_TRUE(back.ok()) << c.name << ": " << back.error().text();
    // Comparing bytes after a read and a second write catches a member that the reader drops or
    // changes, without comparing the records themselves.
    EXPECT_EQ(write_json(*back), c.text) << c.name;
  }
}

TEST(Gen2Acknowledgement, PipeLimitAtAndPastTheBound) {
  V1Gen2Acknowledgement ack = refused_ack();
  // An empty name is already in the list when the base size is taken, so its key, brackets and
  // quotes are counted. From there each letter adds exactly one byte.
  ack.unavailable_games = {""};
  const std::size_t base_size = write_json(ack).size();
  struct Case {
    std::size_t size;
    bool sent;
  };
  // The limit is inclusive: 131072 bytes are sent and 131073 are refused.
  const Case cases[] = {{kGen2AcknowledgementLimit - 1, true},
                        {kGen2AcknowledgementLimit, true},
                        {kGen2AcknowledgementLimit + 1, false}};
  for (const auto& c : cases) {
    // The letter needs no escape in JSON, so the padding length is simply the wanted size less the
    // base size.
    ack.unavailable_games[0].assign(c.size - base_size, 'g');
    auto reply = encode_v1_gen2_acknowledgement_reply(ack);
    ASSERT_EQ(reply.ok(), c.sent) << c.size;
    if (c.sent) {
      EXPECT_EQ(reply->size(), c.size);
    } else {
      EXPECT_EQ(reply.error().message,
                "acknowledgement of 131073 bytes exceeds the pipe limit of 131072");
    }
  }
}

TEST(Gen2Acknowledgement, ReaderRefusals) {
  const std::string epoch = repeated("0", 16);
  // Ends with a comma so that a row can go on with the next member. The missing-applications row
  // cuts that comma off before it closes the object.
  const std::string head = R"({"request_id":1,"selection_revision":null,"service_epoch":)" + epoch +
                           R"(,"state":"refused","status_budget_ms":0,"refusal":null,)";
  struct Case {
    std::string text;
    const char* message;
  };
  // A bad value is reported as soon as it is read: "done" is refused although many required
  // members are missing as well, and step 65536 before the missing attempts. An unavailable status
  // allows no member but its state, so "scope" is refused there.
  const Case cases[] = {
      {head + R"("applications":[],"extra":1})",
       "unknown field `extra`, expected one of `request_id`, `selection_revision`, "
       "`service_epoch`, `state`, `status_budget_ms`, `refusal`, `applications`, `diagnostics`, "
       "`unavailable_games`, `setup_failures`, `notice`"},
      {head.substr(0, head.size() - 1) + "}", "missing field `applications`"},
      {R"({"request_id":1,"state":"done"})",
       "unknown variant `done`, expected `accepted_data` or `refused`"},
      {head + R"("applications":[{"slug":"a","application":null,"status":{"scope":1}}]})",
       "missing field `state`"},
      {head + R"("applications":[{"slug":"a","application":null,"status":{"state":"gone"}}]})",
       "unknown variant `gone`, expected `unavailable` or `tcp_ready_restart_required`"},
      {head +
           R"("applications":[{"slug":"a","application":null,"status":{"state":"unavailable","scope":1}}]})",
       "unknown field `scope`, expected `state`"},
      {head + R"("applications":[],"notice":{"routing_paused":null}})",
       "invalid type: null, expected a boolean"},
      {head + R"("applications":[],"setup_failures":[{"slug":"a","step":65536}]})",
       "invalid value: integer `65536`, expected u16"},
  };
  for (const auto& c : cases) {
    auto r = read_v1_gen2_acknowledgement_json(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
}

TEST(Gen2DiagnosticEvent, ReaderRefusals) {
  // Starts from the text the writer is expected to produce, so these rows go wrong only in the
  // members added after it.
  const std::string head = kBareEventHead;
  struct Case {
    std::string text;
    const char* message;
  };
  // A destination may be null, but text that is no address and a number get different messages,
  // one about the value and one about the type. The last row reaches its null destination without
  // complaint, and the error names the first required member that is missing, elapsed_ms.
  const Case cases[] = {
      {head + R"("destination":"host:1","ticket_digest":null,"evidence":null})",
       "invalid value: string \"host:1\", expected socket address"},
      {head + R"("destination":7,"ticket_digest":null,"evidence":null})",
       "invalid type: integer `7`, expected socket address"},
      {head + R"("destination":null,"ticket_digest":[1,2],"evidence":null})",
       "invalid length 2, expected an array of length 32"},
      {R"({"sequence":7,"destination":null})", "missing field `elapsed_ms`"},
  };
  for (const auto& c : cases) {
    auto r = read_json<V1Gen2ServiceDiagnosticEvent>(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
}

}  // namespace
}  // namespace quorvan::api_types
