/*
 * Pins the exact JSON bytes of the service status records: key order, which empty members are null
 * and which are left out, number forms and string escapes. The tests build records, pair the
 * writer's output with a literal text in a table, and pass the table to `check`, which also sends
 * the literal through the reader and back. Long texts are assembled from shared pieces, cut where
 * two rows differ, so a key added to a record must go into the right piece. The last test covers
 * the reader alone, with refused texts and their full error messages.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "api_types/status/service_status.hpp"

namespace quorvan::api_types {
namespace {

using base::json::read_json;
using base::json::write_json;

// One table row. `written` is what a writer produced, `text` is the literal it must equal, and
// `name` appears only in failure output.
struct Case {
  const char* name;
  std::string written;
  std::string text;
};

// Every written text is exact, and reads back to a record that writes the same bytes.
template <class T>
void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // Not fatal, so a wrong writer does not hide the reader's result: the read below starts from
    // `text`, not from `written`.
    EXPECT_EQ(c.written, c.text) << c.name;
    auto back = read_json<T>(c.text);
    // Fatal because `*back` is dereferenced next. The assertion returns from `check` only, so the
    // remaining rows of this table are skipped while the calling test goes on.
    ASSERT_TRUE(back.ok()) << c.name << ": " << back.error().text();
    // Comparing bytes instead of records exposes a member that the reader drops, as long as the
    // row gives that member a value other than its default.
    EXPECT_EQ(write_json(*back), c.text) << c.name;
  }
}

TEST(MultipathStatus, FloatsNullsAndNestedRecords) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Positional initialisation, so the order of members in the struct matters. An empty `{}` comes
  // out as null for the optional members but as `[]` for `physical_path`. The loss is a plain 0.0
  // and keeps its fraction in the text.
  V1PathStatus bare{"p1", "primary", {}, {}, {}, "x1", {}, {}, {}, 0.0, true};
  // The generation of 0 must be written as 0, since only an absent one is null, and 25.0 must not
  // shrink to 25. The last two numbers have no JSON form.
  V1PathStatus measured{"p2", "standby", "if-1", "Ethernet", {"r1", "r2"}, "x2",
                        0,    25.0,      inf,    nan,        false};
  // Each number must come out with the fewest digits that read back to the same double: 0.1 rather
  // than 0.1000000000000000055, and 1e-7 with no zero padding in the exponent.
  V1PathStatus fractional{"p3", "r", {}, {}, {}, "x", {}, 0.1, 1e-7, 12.5, true};
  // A NaN loss and an infinite jitter are null; such text cannot be read back, so only its
  // bytes are checked.
  EXPECT_EQ(write_json(measured),
            R"({"path_id":"p2","role":"standby","interface_id":"if-1","interface_name":"Ethernet",)"
            R"("physical_path":["r1","r2"],"exit_relay_id":"x2","generation":0,"rtt_ms":25.0,)"
            R"("jitter_ms":null,"loss_percent":null,"healthy":false})");
  // `measured` is left out of this table because `check` would try to read its text back.
  const std::vector<Case> paths = {
      {"no measurements", write_json(bare),
       R"({"path_id":"p1","role":"primary","interface_id":null,"interface_name":null,)"
       R"("physical_path":[],"exit_relay_id":"x1","generation":null,"rtt_ms":null,)"
       R"("jitter_ms":null,"loss_percent":0.0,"healthy":true})"},
      {"shortest round-trip forms", write_json(fractional),
       R"({"path_id":"p3","role":"r","interface_id":null,"interface_name":null,)"
       R"("physical_path":[],"exit_relay_id":"x","generation":null,"rtt_ms":0.1,)"
       R"("jitter_ms":1e-7,"loss_percent":12.5,"healthy":true})"},
  };
  check<V1PathStatus>(paths);

  // Members not assigned here keep their defaults, and the first row below shows how those are
  // written: null for absent values, 0 for counters and `[]` for the path list.
  V1MultipathStatus idle;
  idle.standby_state = "needed";
  idle.recovery_state = "recovering";
  // Starts as a copy of `idle`, so both states carry over and the second row still expects
  // "needed" and "recovering".
  V1MultipathStatus busy = idle;
  busy.primary_session_id = "s1";
  busy.session_group = "g";
  busy.transport_generation = 3;
  busy.paths = {bare};
  busy.failover_count = 1;
  busy.last_failover_reason = "lost";
  busy.last_failover_unix = 1700000000;
  // A request that is present but has no sessions: inside the object the primary session is null
  // and the attached list is `[]`, whereas an absent request makes the whole member null.
  busy.path_request = V1PathRequest{9, "standby", true, std::nullopt, {}};
  // The largest unsigned 64-bit value. Passing it through a double or a signed integer, on writing
  // or on reading, would change the digits.
  busy.optimize_checks_interrupted = 18446744073709551615u;
  // Taken from the literal in the table above, not from the writer, so the busy row does not
  // depend on the path writer being right.
  std::string bare_text = paths[0].text;
  // The run of keys between `last_failover_unix` and `path_request`, the same in both rows. It
  // ends with a comma because another key follows.
  const std::string counters =
      R"("tcp_flows_continued":0,"tcp_flows_reset_by_exit_change":0,"udp_flows_migrated":0,)"
      R"("stale_frames_dropped":0,)";
  // Stops before `optimize_checks_interrupted`, the last key, because the two rows give it
  // different values.
  const std::string optimize_head =
      R"("path_requests_fulfilled":0,"path_requests_refused":0,"optimize_candidates":0,)"
      R"("optimize_promotions":0,"optimize_checks_started":0,"optimize_checks_finished":0,)"
      R"("optimize_checks_no_better":0,"optimize_measured_promotions":0,)"
      R"("optimize_policy_promotions":0,"optimize_checks_failed":0,"optimize_checks_timed_out":0,)";
  // Each record gets its own string, so neither row can contain text from the other.
  std::string out;
  write_v1_multipath_status_json(idle, out);
  std::string busy_out;
  write_v1_multipath_status_json(busy, busy_out);
  check<V1MultipathStatus>({
      {"no session, no path request", out,
       R"({"primary_session_id":null,"session_group":null,"transport_generation":0,"paths":[],)"
       R"("standby_state":"needed","failover_count":0,"last_failover_reason":null,)"
       R"("last_failover_unix":null,)" +
           counters +
           R"("path_request":null,"recovery_state":"recovering",)"
           R"("last_request_error":null,)" +
           optimize_head + R"("optimize_checks_interrupted":0})"},
      {"path request with no attached sessions", busy_out,
       R"({"primary_session_id":"s1","session_group":"g","transport_generation":3,"paths":[)" +
           bare_text +
           R"(],"standby_state":"needed","failover_count":1,"last_failover_reason":"lost",)"
           R"("last_failover_unix":1700000000,)" +
           counters +
           R"("path_request":{"seq":9,"kind":"standby","connecting":true,)"
           R"("primary_session_id":null,"attached_session_ids":[]},"recovery_state":"recovering",)"
           R"("last_request_error":null,)" +
           optimize_head + R"("optimize_checks_interrupted":18446744073709551615})"},
  });
}

TEST(TicketTimeAndWatchStatus, EveryKeyWritten) {
  // The fifth and seventh members are the optional refusal and acceptance records, with the plain
  // refusal count between them. The count is written as 0 even when both records are null.
  V1TicketTimeStatus bare{"local_clock", {}, {}, {}, {}, 0, {}};
  // The offset is the lowest signed 64-bit value, -9223372036854775808. It has no positive
  // counterpart in that type, so a writer that negates it before printing digits, or a reader that
  // parses the digits first and applies the sign later, would overflow.
  V1TicketTimeStatus full{"control_plane",
                          std::numeric_limits<std::int64_t>::min(),
                          5,
                          6,
                          V1TicketTimeRefusal{"ticket", "expired", 31, "local_clock", 1700000001},
                          2,
                          V1TicketTimeAccepted{"permit", 60, "control_plane", 1700000000}};
  // An everyday negative offset beside the extreme one: -1500 keeps its sign, and the other
  // members stay as in `bare`.
  V1TicketTimeStatus negative = bare;
  negative.local_clock_offset_ms = -1500;
  check<V1TicketTimeStatus>({
      {"every optional member absent", write_json(bare),
       R"({"reference":"local_clock","local_clock_offset_ms":null,"uncertainty_ms":null,)"
       R"("reference_age_ms":null,"last_refusal":null,"refusals":0,"last_accepted":null})"},
      {"most negative offset, both checks", write_json(full),
       R"({"reference":"control_plane","local_clock_offset_ms":-9223372036854775808,)"
       R"("uncertainty_ms":5,"reference_age_ms":6,"last_refusal":{"stage":"ticket",)"
       R"("category":"expired","seconds":31,"reference":"local_clock",)"
       R"("at_local_unix":1700000001},"refusals":2,"last_accepted":{"stage":"permit",)"
       R"("remaining_secs":60,"reference":"control_plane","at_local_unix":1700000000}})"},
      {"negative offset", write_json(negative),
       R"({"reference":"local_clock","local_clock_offset_ms":-1500,"uncertainty_ms":null,)"
       R"("reference_age_ms":null,"last_refusal":null,"refusals":0,"last_accepted":null})"},
  });

  // Only the revision is set, so the row shows that the empty lists are written as `[]` and not
  // left out, and that only `hold_error` becomes null.
  V1WatchStatus empty;
  empty.policy_revision = 4;
  V1WatchStatus watching;
  watching.processes_known = true;
  watching.observed_slugs = {"g1"};
  // The largest 32-bit pid with the largest 64-bit creation value, to show that neither is
  // narrowed or turned negative.
  watching.observed_processes = {{4294967295u, 18446744073709551615u}};
  // The two entries separate `publisher` from `publisher_checked`: the first has no publisher but
  // is checked, the second has one and is not. In memory the path holds single backslashes, which
  // the JSON text doubles, and the quotes inside the second publisher gain a backslash each.
  watching.running = {{"g1", 10, 11, "C:\\Games\\g1.exe", std::nullopt, true},
                      {"g2", 12, 13, "C:\\g2.exe", "Pub \"Inc\"", false}};
  watching.held = {"g2"};
  watching.hold_error = "held";
  check<V1WatchStatus>({
      {"nothing observed", write_json(empty),
       R"({"policy_revision":4,"processes_known":false,"observed_slugs":[],)"
       R"("observed_processes":[],"running":[],"held":[],"hold_error":null})"},
      {"running game without publisher keeps publisher_checked", write_json(watching),
       R"({"policy_revision":0,"processes_known":true,"observed_slugs":["g1"],)"
       R"("observed_processes":[{"pid":4294967295,"created":18446744073709551615}],)"
       R"("running":[{"slug":"g1","pid":10,"created":11,"path":"C:\\Games\\g1.exe",)"
       R"("publisher":null,"publisher_checked":true},{"slug":"g2","pid":12,"created":13,)"
       R"("path":"C:\\g2.exe","publisher":"Pub \"Inc\"","publisher_checked":false}],)"
       R"("held":["g2"],"hold_error":"held"})"},
  });
}

TEST(RouteSetStatus, OmissionsNullsAndZeros) {
  // An empty `exit_id` drops its key, while the absent `exit_relay_id`, `session_group` and
  // `logical_route` stay as null. That leaves eleven keys here and thirteen once the exit id and
  // the set-up are present.
  V1ExitGroupStatus group;
  group.exit_region_id = "eu";
  group.state = "ready";
  V1ExitGroupStatus set_up = group;
  set_up.exit_id = "eu-1";
  // The offer time is absent although a later step has a time. Each timing is written by itself,
  // so the text has `offer_ms` null next to `ready_ms` 7.
  set_up.setup = V1GroupSetup{"start", 5, std::nullopt, 7, true};
  // Has no closing brace, because `setup` is the last key when it is present: the first row closes
  // the object directly, and the second adds a comma and the set-up before closing.
  const std::string group_tail =
      R"("state":"ready","tcp_flows":0,"udp_flows":0,"destinations":0,"multipath":null,)"
      R"("error":null,"start_group":false)";
  check<V1ExitGroupStatus>({
      {"empty exit id and no set-up: eleven keys", write_json(group),
       R"({"exit_region_id":"eu","exit_relay_id":null,"session_group":null,)"
       R"("logical_route":null,)" +
           group_tail + "}"},
      {"exit id and set-up present", write_json(set_up),
       R"({"exit_region_id":"eu","exit_id":"eu-1","exit_relay_id":null,"session_group":null,)"
       R"("logical_route":null,)" +
           group_tail +
           R"(,"setup":{"trigger":"start","requested_ms":5,"offer_ms":null,"ready_ms":7,)"
           R"("warm":true}})"},
  });

  V1DestinationStatus dest;
  dest.ordinal = 1;
  dest.exit_region_id = "eu";
  dest.reason = "default";
  // Zero must stay apart from absent. The estimate has a low of 0 and no high, the selection a
  // high of 0 and no low, so a writer that swapped the bounds, or wrote 0 as null, would fail.
  dest.estimate_low_ms = 0;
  dest.selection_high_ms = 0;
  dest.basis = "b";
  dest.confidence = "c";
  dest.selection_basis = "sb";
  dest.selection_confidence = "sc";
  dest.destination_fingerprint = "fp";
  dest.udp_socket_peers = 4294967295u;
  V1DestinationStatus contacted = dest;
  // `masked` and `exit_id` have no key while empty, and each appears at its fixed place when set:
  // the mask right after the ordinal, the exit id right after its region.
  contacted.masked = "203.0.113.x";
  contacted.exit_id = "eu-1";
  // Process id 0 is a present value and is written as 0, where `dest` has null.
  contacted.process_id = 0;
  // Missing milestones inside the record are null, but a missing record leaves out the whole
  // `first_contact` key. In both rows `udp_socket_peers` still comes last.
  contacted.first_contact = V1FirstContact{"ready", 1, 2, std::nullopt, 4, std::nullopt};
  // The keys from `reason` to `process_epoch`, equal in both rows. The parts that differ, the mask
  // and exit id before it and the process id and first contact after it, are spelled out per row.
  const std::string dest_middle =
      R"("reason":"default","estimate_low_ms":0,"estimate_high_ms":null,)"
      R"("sampled_exit_leg_ms":null,"basis":"b","confidence":"c","tcp_flows":0,"udp_flows":0,)"
      R"("selection_basis":"sb","selection_confidence":"sc","selection_low_ms":null,)"
      R"("selection_high_ms":0,"physical_path":[],"exit_relay_id":null,"process_epoch":0,)";
  check<V1DestinationStatus>({
      {"empty mask, no first contact, peers still last", write_json(dest),
       R"({"ordinal":1,"exit_region_id":"eu",)" + dest_middle +
           R"("process_id":null,"process_created_at":null,"destination_fingerprint":"fp",)"
           R"("udp_socket_peers":4294967295})"},
      {"mask, exit id and first contact", write_json(contacted),
       R"({"ordinal":1,"masked":"203.0.113.x","exit_region_id":"eu","exit_id":"eu-1",)" +
           dest_middle +
           R"("process_id":0,"process_created_at":null,"destination_fingerprint":"fp",)"
           R"("first_contact":{"group_state":"ready","first_seen_ms":1,"decided_ms":2,)"
           R"("route_ready_ms":null,"first_forward_ms":4,"first_reply_ms":null},)"
           R"("udp_socket_peers":4294967295})"},
  });

  V1RouteSetStatus set;
  set.affinity = "a";
  set.location_status = "ok";
  V1RouteSetStatus prepared = set;
  prepared.route_set_id = "rs";
  prepared.automatic = true;
  prepared.groups = {group};
  // The same omission rule inside a list: the request with an empty exit id has no `exit_id` key,
  // the other has "us-2" between its region and relay. The differing `seq` values show that list
  // order is kept.
  prepared.group_requests = {V1GroupRequest{2, "us", "", std::nullopt, "add", false},
                             V1GroupRequest{3, "us", "us-2", "x9", "add", true}};
  // Four lists in a row, in the order planned, ready, pending, failed. Filling only the first and
  // third makes a mix-up of neighbouring lists visible in the text.
  prepared.preparation = V1RoutePreparation{std::nullopt, false, {"eu"}, {}, {"eu"}, {}, 8, {}};
  // `refusals` is a plain member, not an optional one, so it can be changed without being created
  // first and is written as an object of zeros when nothing was counted.
  prepared.refusals.udp_hold_expired = 6;
  prepared.held_datagrams = 18446744073709551615u;
  // The shared counters come in three pieces, cut at `automatic` and at `preparation`, the two
  // keys between them whose values differ from row to row.
  const std::string counters_a =
      R"("held_flows":0,"refused_flows":0,"decisions_by_evidence":0,"decisions_by_default":0,)"
      R"("decisions_by_fallback":0,"decisions_unmeasured":0,)";
  const std::string counters_b =
      R"("kept_against_preferences":0,"path_optimizations":0,"direct_probes_sent":0,)"
      R"("passive_samples":0,"error":null,"decisions_by_location":0,)"
      R"("decisions_by_bounded_location":0,"retired_destinations":0,"active_destinations":0,)"
      R"("location_status":"ok","recent_destinations":[],"process_epoch":0,)"
      R"("decisions_cap_limited":0,"groups_reclaimed":0,"age_ms":0,"groups_prewarmed":0,)"
      R"("prewarmed_groups_used":0,)";
  const std::string links =
      R"("ingress_links_opened":0,"ingress_links_used":0,"ingress_links_expired":0,)";
  // Comes from the writer, but the first table of this test has already compared this same record
  // with a literal, so a fault in the group writer is reported there.
  std::string group_text = write_json(group);
  check<V1RouteSetStatus>({
      {"no groups, requests or destinations; preparation null; refusals an object", write_json(set),
       R"({"route_set_id":null,"affinity":"a","groups":[],"group_requests":[],)"
       R"("destinations":[],)" +
           counters_a + R"("automatic":false,)" + counters_b + R"("preparation":null,)" + links +
           R"("refusals":{"tracking_limit":0,"no_exit":0,"pinned_unavailable":0,)"
           R"("exit_unavailable":0,"tcp_hold_expired":0,"udp_hold_expired":0},)"
           R"("held_datagrams":0})"},
      {"groups and requests in list order, preparation written", write_json(prepared),
       R"({"route_set_id":"rs","affinity":"a","groups":[)" + group_text +
           R"(],"group_requests":[{"seq":2,"exit_region_id":"us","exit_relay_id":null,)"
           R"("kind":"add","connecting":false},{"seq":3,"exit_region_id":"us","exit_id":"us-2",)"
           R"("exit_relay_id":"x9","kind":"add","connecting":true}],"destinations":[],)" +
           counters_a + R"("automatic":true,)" + counters_b +
           R"("preparation":{"start_region":null,"start_ready":false,"planned":["eu"],)"
           R"("ready":[],"pending":["eu"],"failed":[],"started_ms":8,"settled_ms":null},)" +
           links +
           R"("refusals":{"tracking_limit":0,"no_exit":0,"pinned_unavailable":0,)"
           R"("exit_unavailable":0,"tcp_hold_expired":0,"udp_hold_expired":6},)"
           R"("held_datagrams":18446744073709551615})"},
  });
}

// The ten drop counters as they look before anything is counted. Being a plain pointer, it must be
// wrapped in `std::string` before other literals can be joined to it.
const char* const kZeroDropReasons =
    R"({"malformed":0,"too_many_sockets":0,"too_many_remotes":0,"spill_headroom":0,)"
    R"("session_queue_full":0,"session_unavailable":0,"route_refused":0,"hold_overflow":0,)"
    R"("hold_expired":0,"hold_cleared":0})";

TEST(ServiceDiagnostics, NullTimingsEmptyListsAndFullCounters) {
  V1ServiceDiagnostics bare;
  bare.service_version = "1.2.3";
  const std::string bare_text =
      R"({"service_version":"1.2.3","tcp_flows_open":0,"tcp_flows_opened":0,)"
      R"("tcp_flows_rejected":0,"tcp_overflow_closes":0,"udp_flows_open":0,)"
      R"("udp_datagrams_sent":0,"udp_datagrams_dropped":0,"udp_returns_injected":0,)"
      R"("udp_returns_unmatched":0,"udp_injection_failures":0,"process_restarts":0,)"
      R"("driver":null,"process_handoffs":0,"driver_open_failures":0,)"
      R"("last_driver_error":null,"candidates":[],"transport_ready_ms":null,)"
      R"("standby_ready_ms":null,"game_detected_ms":null,"driver_armed_ms":null,)"
      R"("first_traffic_ms":null,"route_set_started_ms":null,"process_detected_ms":null,)"
      R"("process_armed_ms":null,"process_first_traffic_ms":null,"prewarm_requested":0,)"
      R"("prepare_requested":0,"routes_prepared_ms":null,"udp_drop_reasons":)" +
      std::string(kZeroDropReasons) +
      R"(,"udp_spill_flows_opened":0,"process_age_at_arm_ms":null,)"
      R"("pre_arm_tcp_connections":null,"pre_arm_udp_sockets":null,"pre_arm_snapshot_ms":null,)"
      R"("socket_snapshot_error":null,"last_route_end":null})";
  // Full-range values sit on both 32-bit and 64-bit members, and `stale_selection_bypasses` gets 7
  // so that it cannot be confused with its zero neighbours.
  V1DriverDiagnostics driver;
  driver.armed = true;
  driver.arm_flags = 4294967295u;
  driver.generation = 18446744073709551615u;
  driver.process_exit_clears = 4294967295u;
  driver.stale_selection_bypasses = 7;
  V1ServiceDiagnostics full = bare;
  full.driver = driver;
  // The second candidate names the first as its parent. The two flags are opposite in each entry,
  // so swapping them would change the text.
  full.candidates = {{"game.exe", 4294967295u, std::nullopt, false, true},
                     {"child.exe", 2, "game.exe", true, false}};
  // A timing of 0 must be written as 0; null is kept for a timing that has not been taken.
  full.transport_ready_ms = 0;
  full.udp_drop_reasons.hold_cleared = 18446744073709551615u;
  const std::string driver_text =
      R"({"armed":true,"arm_flags":4294967295,"generation":18446744073709551615,)"
      R"("lease_remaining_ms":0,"queued_packets":0,"queued_bytes":0,"queue_drops":0,)"
      R"("capture_failures":0,"selected_flows":0,"selected_datagrams":0,"injected_replies":0,)"
      R"("rejected_replies":0,"injection_failures":0,"injection_loop_bypasses":0,)"
      R"("non_public_bypasses":0,"mapped_bypasses":0,"tcp_redirects":0,)"
      R"("live_flow_contexts":0,"pending_reads":0,"selection_generation":0,)"
      R"("selected_process_id":0,"other_process_bypasses":0,"stale_selection_bypasses":7,)"
      R"("process_exit_clears":4294967295})";
  // Edits the literal for the bare record instead of repeating it, so both rows share one list of
  // keys, and a key added to `bare_text` reaches both.
  std::string expected_full = bare_text;
  // Replaces the first match only, so each pattern holds the quoted key and its old value to be
  // unique. When a pattern is missing, the assertion leaves just the lambda; the text then stays
  // unedited and the comparison in the table fails as well.
  auto replace = [&](const std::string& from, const std::string& to) {
    auto at = expected_full.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    expected_full.replace(at, from.size(), to);
  };
  replace(R"("driver":null)", R"("driver":)" + driver_text);
  replace(R"("candidates":[])",
          R"("candidates":[{"executable":"game.exe","pid":4294967295,"parent_executable":null,)"
          R"("launched_by_candidate":false,"routed":true},{"executable":"child.exe","pid":2,)"
          R"("parent_executable":"game.exe","launched_by_candidate":true,"routed":false}])");
  replace(R"("transport_ready_ms":null)", R"("transport_ready_ms":0)");
  replace(R"("hold_cleared":0)", R"("hold_cleared":18446744073709551615)");
  std::string out;
  // The bare row goes through the named writer and the full row through `write_json`, so both ways
  // of writing the record are held to the same form.
  write_v1_service_diagnostics_json(bare, out);
  check<V1ServiceDiagnostics>({
      {"no driver, no candidates, ten zero drop counters", out, bare_text},
      {"driver, candidates, a zero timing and full counters", write_json(full), expected_full},
  });
}

TEST(ServiceStatus, KeysByTheirAbsentRules) {
  V1ServiceStatus idle;
  idle.state = "idle";
  // Eighteen keys, absent values included. The four keys not listed, `route_lease`, `ticket_time`,
  // `start_lease` and `watch`, appear only when their member is present.
  const std::string idle_text =
      R"({"state":"idle","selected_executable":null,"logical_route":null,"physical_path":[],)"
      R"("transport_session_id":null,"error":null,"process_id":null,"process_created":null,)"
      R"("route_generation":null,"close_reason":null,"diagnostics":null,)"
      R"("game_display_name":null,"game_slug":null,"multipath":null,"stage":null,)"
      R"("process_executable":null,"route_set":null,"revision":0})";
  V1ServiceStatus leased = idle;
  leased.state = "running";
  leased.physical_path = {"r1", "r2"};
  // Covers three escapes at once. The quotes and the backslash each gain a backslash, and the
  // newline becomes the two characters `\n`, so the text stays on one line.
  leased.error = "bad \"x\" \\ y\nz";
  leased.process_id = 0;
  leased.process_created = 133000000000000000u;
  // Both leases have the same type but different places: this one is written in the middle, before
  // `route_generation`, and `start_lease` near the end, after `ticket_time`.
  leased.route_lease = V1StartLease{7, 3};
  leased.revision = 18446744073709551615u;
  V1ServiceStatus tail = idle;
  tail.ticket_time = V1TicketTimeStatus{"local_clock", {}, {}, {}, {}, 0, {}};
  tail.start_lease = V1StartLease{18446744073709551615u, 0};
  // Present but holding only defaults. It must still be written as an object, because the key is
  // dropped for an absent member, not for an empty one.
  tail.watch = V1WatchStatus{};
  V1MultipathStatus mp;
  mp.standby_state = "ready";
  mp.recovery_state = "protected";
  tail.multipath = mp;
  tail.stage = "armed";
  // Output of the multipath writer, whose form has its own literals in the multipath test. Here it
  // only marks where the nested object belongs, between `game_slug` and `stage`.
  const std::string multipath_text = write_json(mp);
  check<V1ServiceStatus>({
      {"no route: eighteen keys, the four left-out ones missing",
       write_v1_service_status_json(idle), idle_text},
      {"route lease between process_created and route_generation; escapes; zero pid",
       write_v1_service_status_json(leased),
       R"({"state":"running","selected_executable":null,"logical_route":null,)"
       R"("physical_path":["r1","r2"],"transport_session_id":null,)"
       R"("error":"bad \"x\" \\ y\nz","process_id":0,"process_created":133000000000000000,)"
       R"("route_lease":{"instance":7,"seq":3},"route_generation":null,"close_reason":null,)"
       R"("diagnostics":null,"game_display_name":null,"game_slug":null,"multipath":null,)"
       R"("stage":null,"process_executable":null,"route_set":null,)"
       R"("revision":18446744073709551615})"},
      {"ticket time, start lease and watch at the end in order", write_v1_service_status_json(tail),
       R"({"state":"idle","selected_executable":null,"logical_route":null,"physical_path":[],)"
       R"("transport_session_id":null,"error":null,"process_id":null,"process_created":null,)"
       R"("route_generation":null,"close_reason":null,"diagnostics":null,)"
       R"("game_display_name":null,"game_slug":null,"multipath":)" +
           multipath_text +
           R"(,"stage":"armed","process_executable":null,"route_set":null,"revision":0,)"
           R"("ticket_time":{"reference":"local_clock","local_clock_offset_ms":null,)"
           R"("uncertainty_ms":null,"reference_age_ms":null,"last_refusal":null,"refusals":0,)"
           R"("last_accepted":null},"start_lease":{"instance":18446744073709551615,"seq":0},)"
           R"("watch":{"policy_revision":0,"processes_known":false,"observed_slugs":[],)"
           R"("observed_processes":[],"running":[],"held":[],"hold_error":null}})"},
  });
}

TEST(ServiceStatus, ReaderRefusals) {
  struct Refusal {
    const char* text;
    const char* message;
  };
  // Columns count from 1 and point at the last character read. In the first text the missing
  // `revision` is noticed at the closing brace, column 35. An unknown key is refused at its
  // closing quote, before its value. The range rows go one past a limit: 4294967296 for u32, -1
  // for u64 and 9223372036854775808 for i64, each reported at the last digit. The list of expected
  // names follows the written order and includes the four keys that may be left out.
  const Refusal cases[] = {
      {R"({"state":"idle","physical_path":[]})", "missing field `revision` at line 1 column 35"},
      {R"({"state":"idle","physical_path":[],"revision":0,"extra":1})",
       "unknown field `extra`, expected one of `state`, `selected_executable`, `logical_route`, "
       "`physical_path`, `transport_session_id`, `error`, `process_id`, `process_created`, "
       "`route_lease`, `route_generation`, `close_reason`, `diagnostics`, `game_display_name`, "
       "`game_slug`, `multipath`, `stage`, `process_executable`, `route_set`, `revision`, "
       "`ticket_time`, `start_lease`, `watch` at line 1 column 55"},
      {R"({"state":"idle","physical_path":[],"revision":0,"process_id":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 71"},
      {R"({"state":"idle","physical_path":[],"revision":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 48"},
      {R"({"state":"idle","physical_path":[],"revision":0,"ticket_time":{"reference":"x",)"
       R"("local_clock_offset_ms":9223372036854775808,"refusals":0}})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 122"},
      {R"({"state":"idle","physical_path":[],"revision":0,"route_lease":[7]})",
       "invalid length 1, expected struct V1StartLease with 2 elements at line 1 column 65"},
  };
  for (const auto& c : cases) {
    auto r = read_v1_service_status_json(c.text);
    // Fatal because `error()` is read on the next line. If a text is accepted by mistake, the rows
    // after it are not tried.
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().text(), c.message) << c.text;
  }
}

}  // namespace
}  // namespace quorvan::api_types
