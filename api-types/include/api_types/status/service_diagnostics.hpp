/*
 * Holds the diagnostics as plain structs and pairs each one with a RecordTraits table that ties
 * its JSON keys to its members. V1ServiceDiagnostics is the outer record: it carries the driver's
 * figures as an optional, the drop reasons by value and the process candidates as a list, and
 * V1ServiceStatus in turn carries it as its optional `diagnostics`. A struct and its table must be
 * changed together, because a member without a table entry still compiles but has no key. The
 * order of a table matters too, since the match functions in status_fields.hpp return positions in
 * it.
 */
#pragma once

// The route service's counters and timings as the service status reports them. No key is ever
// left out; a timing without a value is null. The readers (used to check written text) refuse
// unknown keys.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json/record.hpp"

namespace quorvan::api_types {

// One process in the outer record's `candidates` list. Only the parent can be absent; the other
// members have a value from the start, so a candidate nobody filled in has an empty executable and
// pid 0.
struct V1ProcessCandidate {
  std::string executable;
  std::uint32_t pid = 0;
  // None is written as null, which differs from a parent whose text is empty.
  std::optional<std::string> parent_executable;
  bool launched_by_candidate = false;
  bool routed = false;
};

// Ten separate counters, all starting at zero. The record does not tie their sum to
// `udp_datagrams_dropped` in V1ServiceDiagnostics, so code that raises one has to see to the other
// itself.
struct V1UdpDropReasons {
  std::uint64_t malformed = 0;
  std::uint64_t too_many_sockets = 0;
  std::uint64_t too_many_remotes = 0;
  std::uint64_t spill_headroom = 0;
  std::uint64_t session_queue_full = 0;
  std::uint64_t session_unavailable = 0;
  std::uint64_t route_refused = 0;
  std::uint64_t hold_overflow = 0;
  std::uint64_t hold_expired = 0;
  std::uint64_t hold_cleared = 0;
};

// The driver's part of the diagnostics. The members mix present state, such as `armed` and
// `pending_reads`, with running counts, so two snapshots cannot simply be subtracted member by
// member.
struct V1DriverDiagnostics {
  bool armed = false;
  std::uint32_t arm_flags = 0;
  std::uint64_t generation = 0;
  // 32 bits of milliseconds reach 4294967295, a little under 50 days; a longer lease would not
  // fit.
  std::uint32_t lease_remaining_ms = 0;
  std::uint32_t queued_packets = 0;
  std::uint64_t queued_bytes = 0;
  std::uint64_t queue_drops = 0;
  std::uint64_t capture_failures = 0;
  std::uint64_t selected_flows = 0;
  std::uint64_t selected_datagrams = 0;
  std::uint64_t injected_replies = 0;
  std::uint64_t rejected_replies = 0;
  std::uint64_t injection_failures = 0;
  std::uint64_t injection_loop_bypasses = 0;
  std::uint64_t non_public_bypasses = 0;
  std::uint64_t mapped_bypasses = 0;
  std::uint64_t tcp_redirects = 0;
  std::uint64_t live_flow_contexts = 0;
  std::uint32_t pending_reads = 0;
  std::uint64_t selection_generation = 0;
  // Zero is the starting value and also what a client gets when the key is missing, so a reader of
  // this record cannot tell those two apart.
  std::uint32_t selected_process_id = 0;
  std::uint64_t other_process_bypasses = 0;
  std::uint64_t stale_selection_bypasses = 0;
  std::uint32_t process_exit_clears = 0;
};

// The whole diagnostics record. Plain counters start at zero and always have a value, while the
// optional members separate "no value yet" from a real zero. Keep that split when adding a member:
// a count that may be unknown belongs in an optional.
struct V1ServiceDiagnostics {
  std::string service_version;
  std::uint64_t tcp_flows_open = 0;
  std::uint64_t tcp_flows_opened = 0;
  std::uint64_t tcp_flows_rejected = 0;
  std::uint64_t tcp_overflow_closes = 0;
  std::uint64_t udp_flows_open = 0;
  std::uint64_t udp_datagrams_sent = 0;
  std::uint64_t udp_datagrams_dropped = 0;
  std::uint64_t udp_returns_injected = 0;
  std::uint64_t udp_returns_unmatched = 0;
  std::uint64_t udp_injection_failures = 0;
  std::uint64_t process_restarts = 0;
  // None means there are no driver figures at all and is written as null. That is not the same as
  // a present record with `armed` false, so test the optional before reading its members.
  std::optional<V1DriverDiagnostics> driver;
  std::uint64_t process_handoffs = 0;
  std::uint64_t driver_open_failures = 0;
  std::optional<std::string> last_driver_error;
  // May be empty, which is still a value: the table marks it required, so it is written as an
  // empty list and not as null.
  std::vector<V1ProcessCandidate> candidates;
  // In this and the other optional timings 0 is a valid measurement. Test with has_value(),
  // because treating 0 as absent would lose an event that took less than a millisecond.
  std::optional<std::uint64_t> transport_ready_ms;
  std::optional<std::uint64_t> standby_ready_ms;
  std::optional<std::uint64_t> game_detected_ms;
  std::optional<std::uint64_t> driver_armed_ms;
  std::optional<std::uint64_t> first_traffic_ms;
  std::optional<std::uint64_t> route_set_started_ms;
  std::optional<std::uint64_t> process_detected_ms;
  std::optional<std::uint64_t> process_armed_ms;
  std::optional<std::uint64_t> process_first_traffic_ms;
  std::uint64_t prewarm_requested = 0;
  std::uint64_t prepare_requested = 0;
  std::optional<std::uint64_t> routes_prepared_ms;
  // Held by value, so it is always present, and a record with no drops still carries the nested
  // object with ten zeros.
  V1UdpDropReasons udp_drop_reasons;
  std::uint64_t udp_spill_flows_opened = 0;
  std::optional<std::uint64_t> process_age_at_arm_ms;
  // Optional although it is a count: 0 says that a snapshot found no connections, none says that
  // there is no count to report.
  std::optional<std::uint64_t> pre_arm_tcp_connections;
  std::optional<std::uint64_t> pre_arm_udp_sockets;
  std::optional<std::uint64_t> pre_arm_snapshot_ms;
  std::optional<std::string> socket_snapshot_error;
  std::optional<std::string> last_route_end;
};

// Each appends the record's JSON object to `out`.
void write_v1_service_diagnostics_json(const V1ServiceDiagnostics& diagnostics, std::string& out);
// Text already in `out` stays in front of the object, so pass an empty string to get this object
// alone.
void write_v1_process_candidate_json(const V1ProcessCandidate& candidate, std::string& out);
// Counters at zero are written like the others, so the object has the same ten keys whatever the
// values.
void write_v1_udp_drop_reasons_json(const V1UdpDropReasons& reasons, std::string& out);
// Takes a record and not an optional; the null for an absent driver has to come from the code that
// holds the optional.
void write_v1_driver_diagnostics_json(const V1DriverDiagnostics& driver, std::string& out);

}  // namespace quorvan::api_types

namespace quorvan::base::json {

// Only `executable` and `pid` must be present for both kinds of reader. Under the client's rules
// {"executable":"a.exe","pid":7} reads as a candidate with no parent and both flags false; under
// the service's rules the same text is refused for its three missing keys.
template <>
struct RecordTraits<api_types::V1ProcessCandidate> {
  using T = api_types::V1ProcessCandidate;
  static constexpr std::string_view name = "V1ProcessCandidate";
  static constexpr RecordShape shape = RecordShape::named;
  // Holds for the service's check of its own text. A client read skips unknown keys, so a newer
  // service can add a key without breaking an older client.
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields = std::tuple{
      required("executable", &T::executable),
      required("pid", &T::pid),
      optional("parent_executable", &T::parent_executable).for_client(Presence::defaulted),
      required("launched_by_candidate", &T::launched_by_candidate).for_client(Presence::defaulted),
      required("routed", &T::routed).for_client(Presence::defaulted),
  };
};

// Each counter is defaulted for the client, so even an empty object reads there as ten zeros. The
// service's own check still wants all ten keys, which catches a counter that was left out of the
// written text.
template <>
struct RecordTraits<api_types::V1UdpDropReasons> {
  using T = api_types::V1UdpDropReasons;
  static constexpr std::string_view name = "V1UdpDropReasons";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields = std::tuple{
      required("malformed", &T::malformed).for_client(Presence::defaulted),
      required("too_many_sockets", &T::too_many_sockets).for_client(Presence::defaulted),
      required("too_many_remotes", &T::too_many_remotes).for_client(Presence::defaulted),
      required("spill_headroom", &T::spill_headroom).for_client(Presence::defaulted),
      required("session_queue_full", &T::session_queue_full).for_client(Presence::defaulted),
      required("session_unavailable", &T::session_unavailable).for_client(Presence::defaulted),
      required("route_refused", &T::route_refused).for_client(Presence::defaulted),
      required("hold_overflow", &T::hold_overflow).for_client(Presence::defaulted),
      required("hold_expired", &T::hold_expired).for_client(Presence::defaulted),
      required("hold_cleared", &T::hold_cleared).for_client(Presence::defaulted),
  };
};

// The first nineteen fields, `armed` to `pending_reads`, are needed by both readers; the last five
// are defaulted for the client. A reply that has a driver object but lacks `pending_reads`
// therefore fails for the client as well, while one that lacks `selected_process_id` reads as 0.
template <>
struct RecordTraits<api_types::V1DriverDiagnostics> {
  using T = api_types::V1DriverDiagnostics;
  static constexpr std::string_view name = "V1DriverDiagnostics";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  // A new field belongs at the end and needs the client default. Without the default, a client
  // could no longer read the reply of a service that does not send the key yet.
  static constexpr auto fields = std::tuple{
      required("armed", &T::armed),
      required("arm_flags", &T::arm_flags),
      required("generation", &T::generation),
      required("lease_remaining_ms", &T::lease_remaining_ms),
      required("queued_packets", &T::queued_packets),
      required("queued_bytes", &T::queued_bytes),
      required("queue_drops", &T::queue_drops),
      required("capture_failures", &T::capture_failures),
      required("selected_flows", &T::selected_flows),
      required("selected_datagrams", &T::selected_datagrams),
      required("injected_replies", &T::injected_replies),
      required("rejected_replies", &T::rejected_replies),
      required("injection_failures", &T::injection_failures),
      required("injection_loop_bypasses", &T::injection_loop_bypasses),
      required("non_public_bypasses", &T::non_public_bypasses),
      required("mapped_bypasses", &T::mapped_bypasses),
      required("tcp_redirects", &T::tcp_redirects),
      required("live_flow_contexts", &T::live_flow_contexts),
      required("pending_reads", &T::pending_reads),
      required("selection_generation", &T::selection_generation).for_client(Presence::defaulted),
      required("selected_process_id", &T::selected_process_id).for_client(Presence::defaulted),
      required("other_process_bypasses", &T::other_process_bypasses).for_client(Presence::defaulted),
      required("stale_selection_bypasses", &T::stale_selection_bypasses).for_client(Presence::defaulted),
      required("process_exit_clears", &T::process_exit_clears).for_client(Presence::defaulted),
  };
};

// The first twelve fields, `service_version` to `process_restarts`, must be present for both
// readers; everything from `driver` on is defaulted for the client. Defaults apply to a missing
// key only: a `driver` object that is present still has to satisfy its own table.
template <>
struct RecordTraits<api_types::V1ServiceDiagnostics> {
  using T = api_types::V1ServiceDiagnostics;
  static constexpr std::string_view name = "V1ServiceDiagnostics";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  // `required` goes with members that always have a value and `optional` with std::optional
  // members, which become null when empty. Unlike some fields of V1ServiceStatus, none here uses
  // `omitted_when_absent`, so absence never removes a key.
  static constexpr auto fields = std::tuple{
      required("service_version", &T::service_version),
      required("tcp_flows_open", &T::tcp_flows_open),
      required("tcp_flows_opened", &T::tcp_flows_opened),
      required("tcp_flows_rejected", &T::tcp_flows_rejected),
      required("tcp_overflow_closes", &T::tcp_overflow_closes),
      required("udp_flows_open", &T::udp_flows_open),
      required("udp_datagrams_sent", &T::udp_datagrams_sent),
      required("udp_datagrams_dropped", &T::udp_datagrams_dropped),
      required("udp_returns_injected", &T::udp_returns_injected),
      required("udp_returns_unmatched", &T::udp_returns_unmatched),
      required("udp_injection_failures", &T::udp_injection_failures),
      required("process_restarts", &T::process_restarts),
      optional("driver", &T::driver).for_client(Presence::defaulted),
      required("process_handoffs", &T::process_handoffs).for_client(Presence::defaulted),
      required("driver_open_failures", &T::driver_open_failures).for_client(Presence::defaulted),
      optional("last_driver_error", &T::last_driver_error).for_client(Presence::defaulted),
      required("candidates", &T::candidates).for_client(Presence::defaulted),
      optional("transport_ready_ms", &T::transport_ready_ms).for_client(Presence::defaulted),
      optional("standby_ready_ms", &T::standby_ready_ms).for_client(Presence::defaulted),
      optional("game_detected_ms", &T::game_detected_ms).for_client(Presence::defaulted),
      optional("driver_armed_ms", &T::driver_armed_ms).for_client(Presence::defaulted),
      optional("first_traffic_ms", &T::first_traffic_ms).for_client(Presence::defaulted),
      optional("route_set_started_ms", &T::route_set_started_ms).for_client(Presence::defaulted),
      optional("process_detected_ms", &T::process_detected_ms).for_client(Presence::defaulted),
      optional("process_armed_ms", &T::process_armed_ms).for_client(Presence::defaulted),
      optional("process_first_traffic_ms", &T::process_first_traffic_ms).for_client(Presence::defaulted),
      required("prewarm_requested", &T::prewarm_requested).for_client(Presence::defaulted),
      required("prepare_requested", &T::prepare_requested).for_client(Presence::defaulted),
      optional("routes_prepared_ms", &T::routes_prepared_ms).for_client(Presence::defaulted),
      required("udp_drop_reasons", &T::udp_drop_reasons).for_client(Presence::defaulted),
      required("udp_spill_flows_opened", &T::udp_spill_flows_opened).for_client(Presence::defaulted),
      optional("process_age_at_arm_ms", &T::process_age_at_arm_ms).for_client(Presence::defaulted),
      optional("pre_arm_tcp_connections", &T::pre_arm_tcp_connections).for_client(Presence::defaulted),
      optional("pre_arm_udp_sockets", &T::pre_arm_udp_sockets).for_client(Presence::defaulted),
      optional("pre_arm_snapshot_ms", &T::pre_arm_snapshot_ms).for_client(Presence::defaulted),
      optional("socket_snapshot_error", &T::socket_snapshot_error).for_client(Presence::defaulted),
      optional("last_route_end", &T::last_route_end).for_client(Presence::defaulted),
  };
};

}  // namespace quorvan::base::json
