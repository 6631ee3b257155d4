/*
 * Runs short JSON texts through the reader for one status record at a time and compares the
 * outcome, "ok" or the refusal's exact message. A `Case` carries a pointer to `outcome` for its
 * record type, and `run` walks the table. Small text builders supply the members a record needs,
 * and a case adds or leaves out what it is about. Except in the last test, some texts are then
 * read again with `read_client` to look at the values, since "ok" says nothing about what a
 * left-out member became.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "api_types/status/service_status.hpp"

// The client's reading of each record of the route service's status family: presence, nulls,
// the array form's length errors, repeated and unknown keys, number bounds and the whole-text
// rule, one table per record.
namespace quorvan::api_types {
namespace {

using base::json::ErrorPaths;
using base::json::ReadRules;

// Fixes the client's rules for the whole file, so a case cannot be read under the stricter service
// ones by mistake. The messages do not say where in a nested value the fault lies: a key missing
// from the third path reads just "missing field `healthy`".
template <class T>
base::Result<T, base::json::ReadError> read_client(std::string_view text) {
  return base::json::read_json<T>(text, ErrorPaths::omit, ReadRules::client);
}

// "ok", or the refusal's message.
template <class T>
std::string outcome(std::string_view text) {
  auto read = read_client<T>(text);
  // `message` carries no line or column, so a case can change its text without its expected string
  // moving.
  return read ? std::string("ok") : read.error().message;
}

struct Case {
  const char* name;
  // Points to one instance of `outcome`, which is where the record type is chosen. The instances
  // share one signature, so cases for several record types fit in one table.
  std::string (*read)(std::string_view);
  std::string text;
  std::string expected;
};

void run(const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c) {
    // EXPECT, not ASSERT: a failed case is reported with its name and text, and the ones behind it
    // still run.
    EXPECT_EQ(c->read(c->text), c->expected) << c->name << ": " << c->text;
  }
}

// A destination record with all 24 fields in array form, ending with `tail`.
std::string destination_array(std::string_view tail = "") {
  // `tail` goes in before the closing bracket and brings its own comma: `,0` makes a twenty-fifth
  // element. The order follows the record's fields, so the third element is the exit region and
  // the eleventh and twelfth are the flow counts.
  return R"([0,"","eu","","r",null,null,null,"b","c",1,2,"","",null,null,[],null,0,null,null,"",null,0)" +
         std::string(tail) + "]";
}

// The members stand without braces so that `group_with` can add more behind them. These five keys
// are enough for a group to read, even without `exit_id`.
constexpr const char* kGroup =
    R"("exit_region_id":"eu","state":"ready","tcp_flows":1,"udp_flows":2,"destinations":3)";

// `members` is pasted in as it stands, so it must be empty or start with a comma; without one the
// text would break and the case would report a syntax error instead of the rule it is about.
std::string group_with(std::string_view members) {
  return std::string("{") + kGroup + std::string(members) + "}";
}

// `paths` is not among these seven keys, so a case has to add it. Without it the record is refused
// with "missing field `paths`".
constexpr const char* kMultipathRequired =
    R"("transport_generation":1,"standby_state":"ready","failover_count":0,)"
    R"("tcp_flows_continued":0,"tcp_flows_reset_by_exit_change":0,"udp_flows_migrated":0,)"
    R"("stale_frames_dropped":0)";

std::string multipath_with(std::string_view members) {
  return std::string("{") + kMultipathRequired + std::string(members) + "}";
}

constexpr const char* kPath =
    R"({"path_id":"p","role":"primary","physical_path":[],"exit_relay_id":"x","loss_percent":0,"healthy":true})";

// The version and eleven counters are enough for an object to read, and the same twelve values
// read as an array, while eleven elements are refused.
constexpr const char* kDiagnosticsRequired =
    R"("service_version":"v","tcp_flows_open":0,"tcp_flows_opened":0,"tcp_flows_rejected":0,)"
    R"("tcp_overflow_closes":0,"udp_flows_open":0,"udp_datagrams_sent":0,)"
    R"("udp_datagrams_dropped":0,"udp_returns_injected":0,"udp_returns_unmatched":0,)"
    R"("udp_injection_failures":0,"process_restarts":0)";

std::string diagnostics_with(std::string_view members) {
  return std::string("{") + kDiagnosticsRequired + std::string(members) + "}";
}

// Stops just before `pending_reads`, the last member the driver record needs, so a case can close
// the object with or without it. The diagnostics test also searches this text for
// `"lease_remaining_ms":0` and `"queued_bytes":0`; changing their spelling or value here breaks
// those searches.
constexpr const char* kDriverToPendingReads =
    R"("armed":true,"arm_flags":0,"generation":0,"lease_remaining_ms":0,"queued_packets":0,)"
    R"("queued_bytes":0,"queue_drops":0,"capture_failures":0,"selected_flows":0,)"
    R"("selected_datagrams":0,"injected_replies":0,"rejected_replies":0,"injection_failures":0,)"
    R"("injection_loop_bypasses":0,"non_public_bypasses":0,"mapped_bypasses":0,)"
    R"("tcp_redirects":0,"live_flow_contexts":0)";

// What null does depends on the member's kind. An optional one such as `preparation` takes it as
// absent; one with a default, such as `refusals` or `location_status`, may be left out but is
// refused as null. `refusals` reads as `{}` or `[]` because its own members have defaults.
TEST(StatusFamilyReading, RouteSet) {
  // When several required members are missing, the message names the first in the record's own
  // order: `{}` lacks both `affinity` and `groups` and names `affinity`. An empty `preparation`
  // names `planned`, passing over the two members in front of it that may be absent. Text values
  // are not checked against a list, so "sideways" reads as an affinity.
  const Case cases[] = {
      {"the smallest object", &outcome<V1RouteSetStatus>, R"({"affinity":"x","groups":[]})", "ok"},
      {"an empty object names affinity first", &outcome<V1RouteSetStatus>, "{}",
       "missing field `affinity`"},
      {"an array cut before groups", &outcome<V1RouteSetStatus>, R"([null,"per_destination"])",
       "invalid length 2, expected struct V1RouteSetStatus with 35 elements"},
      {"the smallest array", &outcome<V1RouteSetStatus>, R"([null,"per_destination",[]])", "ok"},
      {"a key in another letter case is no field", &outcome<V1RouteSetStatus>,
       R"({"Affinity":"x","groups":[]})", "missing field `affinity`"},
      {"an affinity the service never writes", &outcome<V1RouteSetStatus>,
       R"({"affinity":"sideways","groups":[]})", "ok"},
      {"refusals as an empty object", &outcome<V1RouteSetStatus>,
       R"({"affinity":"x","groups":[],"refusals":{}})", "ok"},
      {"refusals as an empty array", &outcome<V1RouteSetStatus>,
       R"({"affinity":"x","groups":[],"refusals":[]})", "ok"},
      {"refusals as null", &outcome<V1RouteSetStatus>,
       R"({"affinity":"x","groups":[],"refusals":null})",
       "invalid type: null, expected struct V1RefusalReasons"},
      {"preparation as null", &outcome<V1RouteSetStatus>,
       R"({"affinity":"x","groups":[],"preparation":null})", "ok"},
      {"preparation as an empty object", &outcome<V1RouteSetStatus>,
       R"({"affinity":"x","groups":[],"preparation":{}})", "missing field `planned`"},
      {"preparation without its start", &outcome<V1RouteSetStatus>,
       R"({"affinity":"x","groups":[],"preparation":{"planned":[],"ready":[],"pending":[],"failed":[]}})",
       "missing field `started_ms`"},
      {"preparation without its end", &outcome<V1RouteSetStatus>,
       R"({"affinity":"x","groups":[],"preparation":{"planned":[],"ready":[],"pending":[],"failed":[],"started_ms":1}})",
       "ok"},
      {"a null location status", &outcome<V1RouteSetStatus>,
       R"({"affinity":"x","groups":[],"location_status":null})",
       "invalid type: null, expected a string"},
      {"the largest counter", &outcome<V1RouteSetStatus>,
       R"({"affinity":"x","groups":[],"age_ms":18446744073709551615})", "ok"},
      {"a negative counter", &outcome<V1RouteSetStatus>,
       R"({"affinity":"x","groups":[],"age_ms":-1})", "invalid value: integer `-1`, expected u64"},
      {"a fractional counter", &outcome<V1RouteSetStatus>,
       R"({"affinity":"x","groups":[],"age_ms":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {"destinations twice", &outcome<V1RouteSetStatus>,
       R"({"affinity":"x","groups":[],"destinations":[],"destinations":[]})",
       "duplicate field `destinations`"},
  };
  run(std::begin(cases), std::end(cases));

  auto smallest = read_client<V1RouteSetStatus>(R"({"affinity":"x","groups":[]})");
  ASSERT_TRUE(smallest) << smallest.error().text();
  EXPECT_FALSE(smallest->route_set_id || smallest->error || smallest->preparation);
  EXPECT_FALSE(smallest->automatic);
  EXPECT_TRUE(smallest->location_status.empty() && smallest->destinations.empty());
  EXPECT_EQ(smallest->age_ms, 0u);
  // The two numbers go to `tracking_limit` and `no_exit`, in that order, and `udp_hold_expired`
  // behind them stays at 0.
  auto two = read_client<V1RouteSetStatus>(R"({"affinity":"x","groups":[],"refusals":[1,2]})");
  ASSERT_TRUE(two) << two.error().text();
  EXPECT_EQ(two->refusals.tracking_limit, 1u);
  EXPECT_EQ(two->refusals.no_exit, 2u);
  EXPECT_EQ(two->refusals.udp_hold_expired, 0u);
  // The largest 64-bit value must arrive exact; a reader that went through a double would round it
  // up by one.
  auto largest = read_client<V1RouteSetStatus>(
      R"({"affinity":"x","groups":[],"age_ms":18446744073709551615})");
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->age_ms, std::numeric_limits<std::uint64_t>::max());
}

// A repeated key is found by the key having been seen, not by the value it left: `decided_ms` is a
// duplicate even after a null. Counts take whole-number text alone, so `1.0` is refused although
// its value is whole.
TEST(StatusFamilyReading, ExitGroupsRequestsSetupsAndFirstContacts) {
  // `destinations` is a count in a group, though the same key holds a list in a route set, so a
  // list is refused here. The three-element group is reported as length 5: positions 3 and 4 have
  // defaults, and position 5, `state`, is the first that has none. In the same way the
  // three-element request gives 4. A request with a seventh element has already filled its six
  // members, so the rest counts as trailing characters.
  const Case cases[] = {
      {"without its exit id", &outcome<V1ExitGroupStatus>, group_with(""), "ok"},
      {"a null exit id", &outcome<V1ExitGroupStatus>, group_with(R"(,"exit_id":null)"),
       "invalid type: null, expected a string"},
      {"without destinations", &outcome<V1ExitGroupStatus>,
       R"({"exit_region_id":"eu","state":"ready","tcp_flows":1,"udp_flows":2})",
       "missing field `destinations`"},
      {"destinations as a list", &outcome<V1ExitGroupStatus>,
       R"({"exit_region_id":"eu","state":"ready","tcp_flows":1,"udp_flows":2,"destinations":[]})",
       "invalid type: sequence, expected u64"},
      {"the largest flow count", &outcome<V1ExitGroupStatus>,
       R"({"exit_region_id":"eu","state":"","tcp_flows":18446744073709551615,"udp_flows":2,"destinations":3})",
       "ok"},
      {"a negative flow count", &outcome<V1ExitGroupStatus>,
       R"({"exit_region_id":"eu","state":"","tcp_flows":-1,"udp_flows":2,"destinations":3})",
       "invalid value: integer `-1`, expected u64"},
      {"a fractional flow count", &outcome<V1ExitGroupStatus>,
       R"({"exit_region_id":"eu","state":"","tcp_flows":1.0,"udp_flows":2,"destinations":3})",
       "invalid type: floating point `1.0`, expected u64"},
      {"a null setup", &outcome<V1ExitGroupStatus>, group_with(R"(,"setup":null)"), "ok"},
      {"a setup without its request time", &outcome<V1ExitGroupStatus>,
       group_with(R"(,"setup":{"trigger":"start"})"), "missing field `requested_ms`"},
      {"state and flows both missing: the earlier is named", &outcome<V1ExitGroupStatus>,
       R"({"exit_region_id":"eu","udp_flows":2,"destinations":3})", "missing field `state`"},
      {"a group of nine elements", &outcome<V1ExitGroupStatus>,
       R"(["eu","",null,null,null,"ready",0,0,0])", "ok"},
      {"a group of three elements", &outcome<V1ExitGroupStatus>, R"(["eu","",null])",
       "invalid length 5, expected struct V1ExitGroupStatus with 13 elements"},
      {"a request of five elements", &outcome<V1GroupRequest>, R"([1,"eu","",null,"start"])", "ok"},
      {"a request of three elements", &outcome<V1GroupRequest>, R"([1,"eu",""])",
       "invalid length 4, expected struct V1GroupRequest with 6 elements"},
      {"a request of seven elements", &outcome<V1GroupRequest>,
       R"([1,"eu","",null,"start",false,0])", "trailing characters"},
      {"a first contact's null decision time", &outcome<V1FirstContact>,
       R"({"group_state":"new","first_seen_ms":1,"decided_ms":null})", "ok"},
      {"the decision time again after its null", &outcome<V1FirstContact>,
       R"({"group_state":"new","first_seen_ms":1,"decided_ms":null,"decided_ms":2})",
       "duplicate field `decided_ms`"},
      {"a null warm setup", &outcome<V1GroupSetup>,
       R"({"trigger":"start","requested_ms":1,"warm":null})",
       "invalid type: null, expected a boolean"},
      {"texts the service never writes", &outcome<V1GroupSetup>,
       R"({"trigger":"sideways","requested_ms":1})", "ok"},
      {"an unknown key with its value", &outcome<V1GroupSetup>,
       R"({"trigger":"start","trigger_ms":{"a":[1,{"b":null}]},"requested_ms":1})", "ok"},
  };
  run(std::begin(cases), std::end(cases));

  // The bare object and the nine-element array below must show the same absences, though one
  // leaves out keys and the other sends null or stops early.
  auto bare = read_client<V1ExitGroupStatus>(group_with(""));
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->exit_id.empty());
  EXPECT_FALSE(bare->multipath || bare->error || bare->start_group || bare->setup);
  auto nine = read_client<V1ExitGroupStatus>(R"(["eu","",null,null,null,"ready",0,0,0])");
  ASSERT_TRUE(nine);
  EXPECT_FALSE(nine->multipath || nine->error || nine->start_group || nine->setup);
  auto five = read_client<V1GroupRequest>(R"([1,"eu","",null,"start"])");
  ASSERT_TRUE(five);
  EXPECT_FALSE(five->connecting);
  auto contact =
      read_client<V1FirstContact>(R"({"group_state":"new","first_seen_ms":1,"decided_ms":null})");
  ASSERT_TRUE(contact);
  EXPECT_FALSE(contact->decided_ms);
  auto cold = read_client<V1GroupSetup>(R"({"trigger":"start","requested_ms":1})");
  ASSERT_TRUE(cold);
  EXPECT_FALSE(cold->warm);
}

TEST(StatusFamilyReading, Destinations) {
  // The object is left open: `with` adds a case's members and then the closing brace.
  constexpr const char* kLeast =
      R"({"exit_region_id":"eu","reason":"r","basis":"b","confidence":"c","tcp_flows":1,"udp_flows":2)";
  auto with = [&](std::string_view members) { return kLeast + std::string(members) + "}"; };
  // Position 11, `udp_flows`, is the last one an array has to reach, so twelve elements read and
  // the other twelve take defaults. `ordinal` and `udp_socket_peers` hold 32 bits: 4294967296 is
  // one more than fits. `Ordinal` and `TCP_FLOWS` are unknown keys because letter case counts, so
  // their null and list are skipped rather than checked. A second `reason` is refused even when it
  // repeats the same text.
  const Case cases[] = {
      {"the six required keys", &outcome<V1DestinationStatus>, with(""), "ok"},
      {"null optional values", &outcome<V1DestinationStatus>,
       with(R"(,"estimate_low_ms":null,"exit_relay_id":null,"first_contact":null)"), "ok"},
      {"a null mask", &outcome<V1DestinationStatus>, with(R"(,"masked":null)"),
       "invalid type: null, expected a string"},
      {"a null ordinal", &outcome<V1DestinationStatus>, with(R"(,"ordinal":null)"),
       "invalid type: null, expected u32"},
      {"an ordinal past 32 bits", &outcome<V1DestinationStatus>, with(R"(,"ordinal":4294967296)"),
       "invalid value: integer `4294967296`, expected u32"},
      {"a negative peer count", &outcome<V1DestinationStatus>, with(R"(,"udp_socket_peers":-1)"),
       "invalid value: integer `-1`, expected u32"},
      {"without either flow count", &outcome<V1DestinationStatus>,
       R"({"exit_region_id":"eu","reason":"r","basis":"b","confidence":"c"})",
       "missing field `tcp_flows`"},
      {"a second reason, equal to the first", &outcome<V1DestinationStatus>,
       with(R"(,"reason":"r")"), "duplicate field `reason`"},
      {"twelve elements", &outcome<V1DestinationStatus>,
       R"([0,"","eu","","r",null,null,null,"b","c",1,2])", "ok"},
      {"all twenty-four elements", &outcome<V1DestinationStatus>, destination_array(), "ok"},
      {"twenty-five elements", &outcome<V1DestinationStatus>, destination_array(",0"),
       "trailing characters"},
      {"keys in another letter case", &outcome<V1DestinationStatus>,
       with(R"(,"Ordinal":null,"TCP_FLOWS":[1])"), "ok"},
  };
  run(std::begin(cases), std::end(cases));

  // Optional members stay without a value, while members with a default hold 0 or an empty text or
  // list. A caller cannot tell the second kind from a value that was sent as 0 or empty.
  auto least = read_client<V1DestinationStatus>(with(""));
  ASSERT_TRUE(least);
  EXPECT_EQ(least->ordinal, 0u);
  EXPECT_TRUE(least->masked.empty() && least->exit_id.empty() && least->selection_basis.empty() &&
              least->physical_path.empty() && least->destination_fingerprint.empty());
  EXPECT_EQ(least->process_epoch, 0u);
  EXPECT_FALSE(least->estimate_low_ms || least->first_contact || least->process_id);
  auto largest = read_client<V1DestinationStatus>(
      R"({"exit_region_id":"eu","reason":"r","basis":"b","confidence":"c","tcp_flows":18446744073709551615,"udp_flows":2})");
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->tcp_flows, std::numeric_limits<std::uint64_t>::max());
}

// `rtt_ms` is optional and takes null; `loss_percent` is not and wants a number. A path array must
// reach its eleventh element, the health flag. A request object may leave out `connecting`, but as
// an array it has to go on to its fifth element, the attached sessions.
TEST(StatusFamilyReading, MultipathPathsAndPathRequests) {
  const std::string paths = std::string(R"(,"paths":[)") + kPath + "]";
  // A wrong or repeated member is refused as soon as it is met, before missing ones are looked
  // for. The text with `failover_count` -1 also lacks four required counters, and the one with
  // `paths` twice ends in an unclosed list, yet both give the earlier fault. Missing members are
  // then named in the record's order, so `paths` comes before `failover_count`.
  const Case cases[] = {
      {"the eight required keys", &outcome<V1MultipathStatus>, multipath_with(R"(,"paths":[])"),
       "ok"},
      {"paths and the failover count missing: paths is named", &outcome<V1MultipathStatus>,
       R"({"transport_generation":1,"standby_state":"ready"})", "missing field `paths`"},
      {"a null recovery state", &outcome<V1MultipathStatus>,
       multipath_with(R"(,"paths":[],"recovery_state":null)"),
       "invalid type: null, expected a string"},
      {"a null promotion count", &outcome<V1MultipathStatus>,
       multipath_with(R"(,"paths":[],"optimize_promotions":null)"),
       "invalid type: null, expected u64"},
      {"a null path request", &outcome<V1MultipathStatus>,
       multipath_with(R"(,"paths":[],"path_request":null)"), "ok"},
      {"an empty path request", &outcome<V1MultipathStatus>,
       multipath_with(R"(,"paths":[],"path_request":{})"), "missing field `seq`"},
      {"a negative failover count", &outcome<V1MultipathStatus>,
       R"({"transport_generation":1,"paths":[],"standby_state":"","failover_count":-1})",
       "invalid value: integer `-1`, expected u64"},
      {"a fractional failover count", &outcome<V1MultipathStatus>,
       R"({"transport_generation":1,"paths":[],"standby_state":"","failover_count":1.0})",
       "invalid type: floating point `1.0`, expected u64"},
      {"paths twice", &outcome<V1MultipathStatus>,
       multipath_with(R"(,"paths":[],"paths":[)"), "duplicate field `paths`"},
      {"the third path without its health", &outcome<V1MultipathStatus>,
       multipath_with(std::string(R"(,"paths":[)") + kPath + "," + kPath +
                      R"(,{"path_id":"p","role":"primary","physical_path":[],"exit_relay_id":"x","loss_percent":0}])"),
       "missing field `healthy`"},
      {"unknown keys in the record, a path and a request", &outcome<V1MultipathStatus>,
       multipath_with(
           R"(,"x":{"y":[[]]},"paths":[{"z":[1],"path_id":"p","role":"","physical_path":[],"exit_relay_id":"x","loss_percent":0,"healthy":true}],)"
           R"("path_request":{"seq":1,"kind":"","attached_session_ids":[],"w":null})"),
       "ok"},
      {"a null round trip", &outcome<V1PathStatus>,
       R"({"path_id":"p","role":"","physical_path":[],"exit_relay_id":"x","rtt_ms":null,"loss_percent":0,"healthy":true})",
       "ok"},
      {"a null loss", &outcome<V1PathStatus>,
       R"({"path_id":"p","role":"","physical_path":[],"exit_relay_id":"x","loss_percent":null,"healthy":true})",
       "invalid type: null, expected f64"},
      {"a path of ten elements", &outcome<V1PathStatus>,
       R"(["p","primary",null,null,[],"x",null,null,null,0])",
       "invalid length 10, expected struct V1PathStatus with 11 elements"},
      {"a request without connecting", &outcome<V1PathRequest>,
       R"({"seq":1,"kind":"standby","attached_session_ids":[]})", "ok"},
      {"a request of four elements", &outcome<V1PathRequest>, R"([1,"standby",false,null])",
       "invalid length 4, expected struct V1PathRequest with 5 elements"},
      {"a request without its attached sessions", &outcome<V1PathRequest>,
       R"({"seq":1,"kind":"standby"})", "missing field `attached_session_ids`"},
  };
  run(std::begin(cases), std::end(cases));

  auto least = read_client<V1MultipathStatus>(multipath_with(R"(,"paths":[])"));
  ASSERT_TRUE(least);
  EXPECT_FALSE(least->primary_session_id || least->session_group || least->last_failover_reason ||
               least->last_failover_unix || least->path_request || least->last_request_error);
  EXPECT_TRUE(least->recovery_state.empty());
  EXPECT_EQ(least->optimize_checks_interrupted, 0u);
  // `rtt_ms` and `loss_percent` are floating point and take the whole numbers 12 and 0, although a
  // counter does not take `1.0`.
  auto whole = read_client<V1PathStatus>(
      R"({"path_id":"p","role":"","physical_path":[],"exit_relay_id":"x","rtt_ms":12,"loss_percent":0,"healthy":true})");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->rtt_ms, 12.0);
  EXPECT_EQ(whole->loss_percent, 0.0);
  auto request = read_client<V1PathRequest>(R"({"seq":1,"kind":"standby","attached_session_ids":[]})");
  ASSERT_TRUE(request);
  EXPECT_FALSE(request->connecting || request->primary_session_id);
}

TEST(StatusFamilyReading, ServiceAndDriverDiagnostics) {
  // For `driver`, null means none, while `{}` starts a driver record and fails on its first
  // required member, `armed`. An empty `udp_drop_reasons` reads because its members have defaults,
  // but the record is not optional, so null is refused. It has ten members, so an eleventh number
  // is left over as trailing characters. A candidate needs its first two elements: one gives
  // length 1, two read.
  const Case cases[] = {
      {"the version and the eleven counters", &outcome<V1ServiceDiagnostics>, diagnostics_with(""),
       "ok"},
      {"a null driver", &outcome<V1ServiceDiagnostics>, diagnostics_with(R"(,"driver":null)"), "ok"},
      {"an empty driver", &outcome<V1ServiceDiagnostics>, diagnostics_with(R"(,"driver":{})"),
       "missing field `armed`"},
      {"null candidates", &outcome<V1ServiceDiagnostics>,
       diagnostics_with(R"(,"candidates":null)"), "invalid type: null, expected a sequence"},
      {"null drop reasons", &outcome<V1ServiceDiagnostics>,
       diagnostics_with(R"(,"udp_drop_reasons":null)"),
       "invalid type: null, expected struct V1UdpDropReasons"},
      {"empty candidates and drop reasons", &outcome<V1ServiceDiagnostics>,
       diagnostics_with(R"(,"candidates":[],"udp_drop_reasons":{})"), "ok"},
      {"drop reasons as an empty array", &outcome<V1ServiceDiagnostics>,
       diagnostics_with(R"(,"udp_drop_reasons":[])"), "ok"},
      {"any route end text", &outcome<V1ServiceDiagnostics>,
       diagnostics_with(R"(,"last_route_end":"sideways")"), "ok"},
      {"eleven elements", &outcome<V1ServiceDiagnostics>, R"(["v",0,0,0,0,0,0,0,0,0,0])",
       "invalid length 11, expected struct V1ServiceDiagnostics with 37 elements"},
      {"twelve elements", &outcome<V1ServiceDiagnostics>, R"(["v",0,0,0,0,0,0,0,0,0,0,0])", "ok"},
      {"unknown keys", &outcome<V1ServiceDiagnostics>,
       diagnostics_with(R"(,"later":[{"a":[]}],"driver":null)"), "ok"},
      {"a driver that stops after its pending reads", &outcome<V1DriverDiagnostics>,
       std::string("{") + kDriverToPendingReads + R"(,"pending_reads":0})", "ok"},
      {"a driver without its pending reads", &outcome<V1DriverDiagnostics>,
       std::string("{") + kDriverToPendingReads + "}", "missing field `pending_reads`"},
      {"a candidate of two elements", &outcome<V1ProcessCandidate>, R"(["g.exe",4])", "ok"},
      {"a candidate of one element", &outcome<V1ProcessCandidate>, R"(["g.exe"])",
       "invalid length 1, expected struct V1ProcessCandidate with 5 elements"},
      {"drop reasons of eleven elements", &outcome<V1UdpDropReasons>, "[0,0,0,0,0,0,0,0,0,0,0]",
       "trailing characters"},
  };
  run(std::begin(cases), std::end(cases));

  // The lease counts 32 bits, the queued bytes 64.
  std::string driver = kDriverToPendingReads;
  // Finds the member by its exact text, so the case changes one value and keeps the rest of a
  // valid driver. The assertion below stops the test if the text is not there, as `replace` at
  // `npos` would throw.
  const auto at = driver.find(R"("lease_remaining_ms":0)");
  ASSERT_NE(at, std::string::npos);
  auto lease = driver;
  // 22 is the length of `"lease_remaining_ms":0` with quotes, colon and zero; another count would
  // leave part of the old member behind or eat the comma after it.
  lease.replace(at, 22, R"("lease_remaining_ms":4294967296)");
  EXPECT_EQ(outcome<V1DriverDiagnostics>("{" + lease + R"(,"pending_reads":0})"),
            "invalid value: integer `4294967296`, expected u32");
  const auto bytes_at = driver.find(R"("queued_bytes":0)");
  ASSERT_NE(bytes_at, std::string::npos);
  auto bytes = driver;
  bytes.replace(bytes_at, 16, R"("queued_bytes":4294967296)");
  // 4294967296 is the number the lease just refused. `process_exit_clears` is not in the text and
  // must come out as 0.
  auto queued = read_client<V1DriverDiagnostics>("{" + bytes + R"(,"pending_reads":0})");
  ASSERT_TRUE(queued) << queued.error().text();
  EXPECT_EQ(queued->queued_bytes, 4294967296u);
  EXPECT_EQ(queued->process_exit_clears, 0u);

  auto least = read_client<V1ServiceDiagnostics>(diagnostics_with(""));
  ASSERT_TRUE(least);
  EXPECT_FALSE(least->driver || least->transport_ready_ms || least->last_driver_error ||
               least->last_route_end);
  EXPECT_EQ(least->process_handoffs + least->prewarm_requested + least->udp_spill_flows_opened, 0u);
  EXPECT_TRUE(least->candidates.empty());
  EXPECT_EQ(least->udp_drop_reasons.hold_cleared, 0u);
  auto candidate = read_client<V1ProcessCandidate>(R"(["g.exe",4])");
  ASSERT_TRUE(candidate);
  EXPECT_FALSE(candidate->parent_executable || candidate->launched_by_candidate ||
               candidate->routed);
}

TEST(StatusFamilyReading, TicketClockGameWatchAndStartLease) {
  // A watch has no required member, so `{}` and `[]` both read. The ticket clock needs
  // `reference`, and its empty forms fail in two ways: the object names the missing field, the
  // array gives length 0. The refusal without category and time names `category`, the earlier in
  // the record. The repeated `stage` is reported although other members of that refusal are
  // missing too. A pid goes up to 4294967295, and one more is refused.
  const Case cases[] = {
      {"an empty watch object", &outcome<V1WatchStatus>, "{}", "ok"},
      {"an empty watch array", &outcome<V1WatchStatus>, "[]", "ok"},
      {"only the reference", &outcome<V1TicketTimeStatus>, R"({"reference":"local_clock"})", "ok"},
      {"only the reference, as an array", &outcome<V1TicketTimeStatus>, R"(["control_plane"])",
       "ok"},
      {"an empty ticket clock object", &outcome<V1TicketTimeStatus>, "{}",
       "missing field `reference`"},
      {"an empty ticket clock array", &outcome<V1TicketTimeStatus>, "[]",
       "invalid length 0, expected struct V1TicketTimeStatus with 7 elements"},
      {"a negative uncertainty", &outcome<V1TicketTimeStatus>,
       R"({"reference":"local_clock","uncertainty_ms":-1})",
       "invalid value: integer `-1`, expected u64"},
      {"null refusals", &outcome<V1TicketTimeStatus>,
       R"({"reference":"local_clock","refusals":null})", "invalid type: null, expected u64"},
      {"a refusal without category and time: category is named", &outcome<V1TicketTimeStatus>,
       R"({"reference":"x","last_refusal":{"stage":"handshake","seconds":1,"reference":"y"}})",
       "missing field `category`"},
      {"texts the service never writes", &outcome<V1TicketTimeStatus>,
       R"({"reference":"sundial","last_refusal":{"stage":"s","category":"odd","seconds":1,"reference":"r","at_local_unix":2}})",
       "ok"},
      {"a stage twice in the last refusal", &outcome<V1TicketTimeStatus>,
       R"({"reference":"x","last_refusal":{"stage":"a","stage":"b"}})", "duplicate field `stage`"},
      {"a running game without its publisher", &outcome<V1RunningGame>,
       R"({"slug":"s","pid":1,"created":2,"path":"p"})", "ok"},
      {"a null publisher", &outcome<V1RunningGame>,
       R"({"slug":"s","pid":1,"created":2,"path":"p","publisher":null})", "ok"},
      {"a running game of four elements", &outcome<V1RunningGame>, R"(["s",1,2,"p"])", "ok"},
      {"a running game of three elements", &outcome<V1RunningGame>, R"(["s",1,2])",
       "invalid length 3, expected struct V1RunningGame with 6 elements"},
      {"the largest pid", &outcome<V1RunningGame>, R"(["s",4294967295,2,"p"])", "ok"},
      {"a pid past 32 bits", &outcome<V1RunningGame>, R"(["s",4294967296,2,"p"])",
       "invalid value: integer `4294967296`, expected u32"},
      {"unknown keys in the watch and its games", &outcome<V1WatchStatus>,
       R"({"q":{"r":[1,2]},"running":[{"slug":"s","pid":1,"created":2,"path":"p","t":[[]]}]})",
       "ok"},
      {"a start lease of one element", &outcome<V1StartLease>, "[1]",
       "invalid length 1, expected struct V1StartLease with 2 elements"},
  };
  run(std::begin(cases), std::end(cases));

  for (const char* text : {"{}", "[]"}) {
    auto watch = read_client<V1WatchStatus>(text);
    ASSERT_TRUE(watch);
    EXPECT_EQ(watch->policy_revision, 0u);
    EXPECT_FALSE(watch->processes_known || watch->hold_error);
    EXPECT_TRUE(watch->observed_slugs.empty() && watch->observed_processes.empty() &&
                watch->running.empty() && watch->held.empty());
  }
  auto reference = read_client<V1TicketTimeStatus>(R"(["control_plane"])");
  ASSERT_TRUE(reference);
  EXPECT_EQ(reference->reference, "control_plane");
  EXPECT_FALSE(reference->local_clock_offset_ms || reference->uncertainty_ms ||
               reference->reference_age_ms || reference->last_refusal || reference->last_accepted);
  EXPECT_EQ(reference->refusals, 0u);
  // The offset is signed and may be below zero, unlike `uncertainty_ms`, which refuses -1 in the
  // table above.
  auto offset = read_client<V1TicketTimeStatus>(
      R"({"reference":"local_clock","local_clock_offset_ms":-1500})");
  ASSERT_TRUE(offset);
  EXPECT_EQ(offset->local_clock_offset_ms, -1500);
  auto game = read_client<V1RunningGame>(R"(["s",1,2,"p"])");
  ASSERT_TRUE(game);
  EXPECT_FALSE(game->publisher || game->publisher_checked);
  // Lists are kept as sent, with their order, repeats and empty texts, so a caller that wants
  // unique slugs has to sort that out itself.
  auto kept = read_client<V1WatchStatus>(R"({"observed_slugs":["a","","a"],"held":["b","b"]})");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->observed_slugs, (std::vector<std::string>{"a", "", "a"}));
  EXPECT_EQ(kept->held, (std::vector<std::string>{"b", "b"}));
}

TEST(StatusFamilyReading, TheStatusRecordsWholeText) {
  // The array is left open so that a case can end it in its own way: `]` reads, `,null]` adds a
  // twenty-third element and `,]` gives the message for a trailing comma. The 0 is the nineteenth
  // element, `revision`, which would be refused as null.
  const std::string twenty_two =
      R"(["idle",null,null,[],null,null,null,null,null,null,null,null,null,null,null,null,null,null,0,null,null,null)";
  const Case cases[] = {
      {"neither state nor path", &outcome<V1ServiceStatus>, "{}", "missing field `state`"},
      {"error null and then a text", &outcome<V1ServiceStatus>,
       R"({"state":"x","physical_path":[],"error":null,"error":"x"})", "duplicate field `error`"},
      {"a key in another letter case", &outcome<V1ServiceStatus>,
       R"({"State":[],"state":"idle","physical_path":[]})", "ok"},
      {"a known key written with an escape", &outcome<V1ServiceStatus>,
       R"({"st\u0061te":"idle","physical_path":[]})", "ok"},
      {"the largest process id", &outcome<V1ServiceStatus>,
       R"({"state":"i","physical_path":[],"process_id":4294967295})", "ok"},
      {"a negative process id", &outcome<V1ServiceStatus>,
       R"({"state":"i","physical_path":[],"process_id":-1})",
       "invalid value: integer `-1`, expected u32"},
      {"a fractional process id", &outcome<V1ServiceStatus>,
       R"({"state":"i","physical_path":[],"process_id":5.5})",
       "invalid type: floating point `5.5`, expected u32"},
      {"a null route generation", &outcome<V1ServiceStatus>,
       R"({"state":"i","physical_path":[],"route_generation":null})", "ok"},
      {"null diagnostics", &outcome<V1ServiceStatus>,
       R"({"state":"i","physical_path":[],"diagnostics":null})", "ok"},
      {"diagnostics as an empty array", &outcome<V1ServiceStatus>,
       R"({"state":"i","physical_path":[],"diagnostics":[]})",
       "invalid length 0, expected struct V1ServiceDiagnostics with 37 elements"},
      {"all twenty-two elements", &outcome<V1ServiceStatus>, twenty_two + "]", "ok"},
      {"twenty-three elements", &outcome<V1ServiceStatus>, twenty_two + ",null]",
       "trailing characters"},
      {"a comma before the closing bracket", &outcome<V1ServiceStatus>, twenty_two + ",]",
       "trailing comma"},
      {"a second value", &outcome<V1ServiceStatus>, R"({"state":"i","physical_path":[]} {})",
       "trailing characters"},
      {"trailing white space", &outcome<V1ServiceStatus>,
       "{\"state\":\"i\",\"physical_path\":[]} \n\r\n\t", "ok"},
      {"a list where a text belongs", &outcome<V1ServiceStatus>,
       R"({"state":[[[[]]]],"physical_path":[]})", "invalid type: sequence, expected a string"},
      {"an empty body", &outcome<V1ServiceStatus>, " \n", "EOF while parsing a value"},
  };
  run(std::begin(cases), std::end(cases));
}

}  // namespace
}  // namespace quorvan::api_types
