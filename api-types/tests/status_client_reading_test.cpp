/*
 * Checks the status reader under the client's rules and the service's stricter ones. An idle, a
 * default-nested and a fully filled status are written, read under both rules and written again,
 * which must give the same bytes. After that, hand-written texts pin what the client takes when
 * members are missing, null, unknown or cut off in array form, and what it says when it refuses.
 * `read_by` reaches a nested record directly, without a status around it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api_types/status/service_status.hpp"

namespace quorvan::api_types {
namespace {

using base::json::ErrorPaths;
using base::json::ReadRules;

template <class T>
base::Result<T, base::json::ReadError> read_by(std::string_view text, ReadRules rules) {
  return base::json::read_json<T>(text, ErrorPaths::omit, rules);
}

// A status with every optional member present, down to the nested records' own.
V1ServiceStatus everything_present() {
  V1ServiceStatus s;
  s.state = "running";
  s.selected_executable = "game.exe";
  s.logical_route = "eu-1";
  s.physical_path = {"r1", "r2"};
  s.transport_session_id = "t";
  s.error = "e";
  // The largest 32-bit and 64-bit values: a number passed through a narrower type or a double on
  // the way would come back changed.
  s.process_id = 4294967295u;
  s.process_created = 18446744073709551615ull;
  // This and several records below are filled by position, so a member added or moved in one of
  // those structs changes which value lands where.
  s.route_lease = V1StartLease{1, 2};
  s.route_generation = 3;
  s.close_reason = "c";
  V1ServiceDiagnostics diagnostics;
  diagnostics.service_version = "1.0";
  diagnostics.driver = V1DriverDiagnostics{};
  diagnostics.candidates.push_back(V1ProcessCandidate{"g.exe", 4, "l.exe", true, true});
  diagnostics.transport_ready_ms = 5;
  diagnostics.last_route_end = "handoff";
  s.diagnostics = diagnostics;
  s.game_display_name = "Game";
  s.game_slug = "game";
  V1MultipathStatus multipath;
  multipath.primary_session_id = "p";
  multipath.session_group = "g";
  multipath.standby_state = "ready";
  multipath.recovery_state = "protected";
  multipath.paths.push_back(V1PathStatus{"p1", "primary", "if", "eth", {"r1"}, "x", 1, 2.5, 0.5,
                                         1.0, true});
  multipath.path_request = V1PathRequest{1, "standby", true, "p", {"a"}};
  multipath.last_request_error = "refused";
  multipath.optimize_checks_interrupted = 9;
  s.multipath = multipath;
  s.stage = "s";
  s.process_executable = "C:\\g.exe";
  V1RouteSetStatus route_set;
  route_set.route_set_id = "rs";
  route_set.affinity = "game_wide";
  V1ExitGroupStatus group;
  group.exit_region_id = "eu";
  group.state = "ready";
  // The same multipath record is used under the status and inside an exit group, so both places
  // are written and read.
  group.multipath = multipath;
  group.setup = V1GroupSetup{"start", 1, 2, 3, true};
  group.start_group = true;
  route_set.groups.push_back(group);
  V1DestinationStatus destination;
  destination.exit_region_id = "eu";
  destination.first_contact = V1FirstContact{"new", 1, 2, 3, 4, 5};
  destination.process_id = 6;
  route_set.destinations.push_back(destination);
  route_set.recent_destinations.push_back(V1DestinationStatus{});
  route_set.preparation = V1RoutePreparation{"eu", true, {"eu"}, {"eu"}, {}, {}, 1, 2};
  route_set.refusals.no_exit = 4;
  route_set.error = "x";
  s.route_set = route_set;
  s.revision = 7;
  V1TicketTimeStatus ticket_time;
  ticket_time.reference = "control_plane";
  // The offset is signed, and the minus must survive the round trip.
  ticket_time.local_clock_offset_ms = -5;
  ticket_time.last_refusal = V1TicketTimeRefusal{"handshake", "expired", 3, "local_clock", 9};
  ticket_time.last_accepted = V1TicketTimeAccepted{"handshake", 4, "control_plane", 8};
  s.ticket_time = ticket_time;
  s.start_lease = V1StartLease{3, 4};
  V1WatchStatus watch;
  watch.processes_known = true;
  watch.observed_processes.push_back(V1ObservedProcess{1, 2});
  watch.running.push_back(V1RunningGame{"game", 1, 2, "C:\\g.exe", "P", true});
  watch.hold_error = "h";
  s.watch = watch;
  return s;
}

// What the route service writes reads back, byte for byte, through the client's reading and
// through its own check-reader.
TEST(StatusClientReading, TheServiceWritersOutputReadsBackUnderBothRules) {
  V1ServiceStatus idle;
  idle.state = "idle";
  // Each nested record set here is present but holds its defaults, while in `idle` it is absent.
  // The reader must keep the two apart, or the second text would lose or gain a member.
  V1ServiceStatus empty_nested = idle;
  empty_nested.diagnostics = V1ServiceDiagnostics{};
  empty_nested.multipath = V1MultipathStatus{};
  empty_nested.route_set = V1RouteSetStatus{};
  empty_nested.ticket_time = V1TicketTimeStatus{};
  empty_nested.watch = V1WatchStatus{};
  const std::vector<std::pair<const char*, V1ServiceStatus>> states = {
      {"idle, every optional member absent", idle},
      {"nested records at their defaults", empty_nested},
      {"every optional member present", everything_present()},
  };
  for (const auto& [name, status] : states) {
    const std::string written = write_v1_service_status_json(status);
    for (ReadRules rules : {ReadRules::client, ReadRules::service}) {
      auto read = read_v1_service_status_json(written, rules);
      // The streamed part runs only when the check fails, so `error()` is not called on a good
      // result.
      ASSERT_TRUE(read) << name << ": " << read.error().text();
      // Records are compared through their text: the read one is written again and must give the
      // first text, so no equality between the structs is needed.
      EXPECT_EQ(write_v1_service_status_json(*read), written) << name;
    }
  }
}

// A member with a default may be left out but not sent as null: `revision`, the `malformed`
// counter and `processes_known` are refused as null, while optional members take it. Unknown keys
// are skipped at each level.
TEST(StatusClientReading, TheClientsRulesForTheStatusFamily) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;  // empty: reads
  };
  const std::string deep = std::string(200'000, '[') + std::string(200'000, ']');
  // In array form the reported length is the position, counted from 0, of the first element that
  // is missing and has no default, not the number of elements sent. An empty multipath array gives
  // 1, since element 0 may be left out, and an empty destination array gives 2. A member can be
  // optional and still be needed here: four elements of a status fail at position 4, though the
  // object form reads without that key.
  const Case cases[] = {
      {"only the two required keys", R"({"state":"idle","physical_path":[]})", ""},
      {"the shortest array", R"(["idle",null,null,[],null,null])", ""},
      {"an array cut inside the leading members", R"(["idle",null,null,[]])",
       "invalid length 4, expected struct V1ServiceStatus with 22 elements"},
      {"an empty route set", R"({"state":"idle","physical_path":[],"route_set":{}})",
       "missing field `affinity`"},
      {"the smallest route set", R"({"state":"i","physical_path":[],"route_set":[null,"x",[]]})",
       ""},
      {"a route set cut before its groups",
       R"({"state":"i","physical_path":[],"route_set":[null,"x"]})",
       "invalid length 2, expected struct V1RouteSetStatus with 35 elements"},
      {"an empty multipath array", R"({"state":"i","physical_path":[],"multipath":[]})",
       "invalid length 1, expected struct V1MultipathStatus with 27 elements"},
      {"an empty destination array",
       R"({"state":"i","physical_path":[],"route_set":{"affinity":"x","groups":[],"destinations":[[]]}})",
       "invalid length 2, expected struct V1DestinationStatus with 24 elements"},
      {"a process id past 32 bits", R"({"state":"i","physical_path":[],"process_id":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"a null revision", R"({"state":"i","physical_path":[],"revision":null})",
       "invalid type: null, expected u64"},
      {"a null drop counter",
       R"({"state":"i","physical_path":[],"diagnostics":{"service_version":"v","tcp_flows_open":0,)"
       R"("tcp_flows_opened":0,"tcp_flows_rejected":0,"tcp_overflow_closes":0,"udp_flows_open":0,)"
       R"("udp_datagrams_sent":0,"udp_datagrams_dropped":0,"udp_returns_injected":0,)"
       R"("udp_returns_unmatched":0,"udp_injection_failures":0,"process_restarts":0,)"
       R"("udp_drop_reasons":{"malformed":null}}})",
       "invalid type: null, expected u64"},
      {"a null watch switch", R"({"state":"i","physical_path":[],"watch":{"processes_known":null}})",
       "invalid type: null, expected a boolean"},
      {"unknown keys at every level",
       R"({"state":"i","physical_path":[],"x":1,"watch":{"y":[],"running":[{"slug":"s","pid":1,)"
       R"("created":2,"path":"p","z":{}}]}})",
       ""},
      {"an unknown member nested 200,000 deep",
       R"({"state":"i","physical_path":[],"later":)" + deep + "}", ""},
  };
  for (const auto& c : cases) {
    auto read = read_v1_service_status_json(c.text, ReadRules::client);
    if (c.expected.empty()) {
      EXPECT_TRUE(read) << c.name << ": " << read.error().text();
    } else {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error().message, c.expected) << c.name;
    }
  }
  auto repeated =
      read_v1_service_status_json(R"({"state":"x","physical_path":[],"state":"y"})", ReadRules::client);
  ASSERT_FALSE(repeated);
  // Matches the start of the message, so what follows the key's name is left open.
  EXPECT_EQ(repeated.error().message.rfind("duplicate field `state`", 0), 0u);

  auto bare = read_v1_service_status_json(R"({"state":"idle","physical_path":[]})", ReadRules::client);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->revision, 0u);
  EXPECT_FALSE(bare->multipath || bare->route_set || bare->diagnostics || bare->watch ||
               bare->process_id || bare->error);
  // The service's own reading stays strict.
  auto strict = read_v1_service_status_json(R"({"state":"idle","physical_path":[]})");
  // The text that just read under the client's rules is refused here: the call without rules wants
  // `revision` present.
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().message, "missing field `revision`");
}

TEST(StatusClientReading, NestedRecordsTakeTheirDefaults) {
  // Twelve elements are the least this array may have. The fifteen members after them,
  // `recovery_state` among them, get defaults, while eleven elements leave position 11 open, which
  // has none.
  auto multipath = read_by<V1MultipathStatus>(
      R"([null,"g",1,[],"ready",0,null,null,0,0,0,0])", ReadRules::client);
  ASSERT_TRUE(multipath) << multipath.error().text();
  EXPECT_EQ(multipath->recovery_state, "");
  EXPECT_FALSE(multipath->path_request);
  auto eleven = read_by<V1MultipathStatus>(R"([null,"g",1,[],"ready",0,null,null,0,0,0])",
                                           ReadRules::client);
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error().message,
            "invalid length 11, expected struct V1MultipathStatus with 27 elements");
  // Two elements are sent, yet the message says 3: position 2 falls back to its default, and
  // position 3 is the first that cannot.
  auto request = read_by<V1PathRequest>(R"([1,"standby"])", ReadRules::client);
  ASSERT_FALSE(request);
  EXPECT_EQ(request.error().message, "invalid length 3, expected struct V1PathRequest with 5 elements");
  auto group = read_by<V1ExitGroupStatus>(R"(["eu","",null,null,null,"ready",0,0,0])",
                                          ReadRules::client);
  ASSERT_TRUE(group) << group.error().text();
  EXPECT_FALSE(group->start_group);
  // The numbers fill the first members in order, so `no_exit`, the second, gets 2.
  auto refusals = read_by<V1RefusalReasons>("[1,2]", ReadRules::client);
  ASSERT_TRUE(refusals) << refusals.error().text();
  EXPECT_EQ(refusals->no_exit, 2u);
  auto candidate = read_by<V1ProcessCandidate>(R"(["g.exe",4])", ReadRules::client);
  ASSERT_TRUE(candidate) << candidate.error().text();
  auto running = read_by<V1RunningGame>(R"(["s",1,2,"p"])", ReadRules::client);
  ASSERT_TRUE(running) << running.error().text();
  auto ticket = read_by<V1TicketTimeStatus>(R"(["local_clock"])", ReadRules::client);
  ASSERT_TRUE(ticket) << ticket.error().text();
  EXPECT_EQ(ticket->refusals, 0u);
}

}  // namespace
}  // namespace quorvan::api_types
