/*
 * Three plain records hold the status of one relay session, and a table for each ties its members
 * to JSON keys. The path entries and an optional path request sit by value inside the multipath
 * status, so one object owns the whole report. The writers append such a record as text, while the
 * RecordTraits tables name its keys and say how each may be absent. Struct and table are separate
 * lists, so a new member has no key until its table gets an entry.
 */
#pragma once

// The relay session of a route as the service status reports it: paths with their measurements,
// standby and recovery words, failover, path request and optimisation counters. No key is ever
// left out; absent values are null. The readers (used to check written text) refuse unknown keys.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json/record.hpp"

namespace quorvan::api_types {

// One entry of V1MultipathStatus::paths, and also the input of both functions in
// relay_metrics.hpp, which need a usable round-trip time and loss. In memory rtt_ms can be empty
// but loss_percent cannot, so a loss of 0 may be just the initial value and does not show that
// anything was measured.
struct V1PathStatus {
  std::string path_id;
  std::string role;
  std::optional<std::string> interface_id;
  std::optional<std::string> interface_name;
  std::vector<std::string> physical_path;
  std::string exit_relay_id;
  // Empty and 0 differ here: 0 is a generation like another, empty means there is none and is
  // written as null.
  std::optional<std::uint64_t> generation;
  std::optional<double> rtt_ms;     // null also when not finite
  std::optional<double> jitter_ms;  // null also when not finite
  double loss_percent = 0;          // null only when not finite
  bool healthy = false;
};

// The status holds this as an optional, so "no request" is an empty optional and not a seq of 0.
// Inside it, primary_session_id uses null for none, while attached_session_ids uses an empty list.
struct V1PathRequest {
  std::uint64_t seq = 0;
  std::string kind;
  bool connecting = false;
  std::optional<std::string> primary_session_id;
  std::vector<std::string> attached_session_ids;
};

struct V1MultipathStatus {
  std::optional<std::string> primary_session_id;
  std::optional<std::string> session_group;
  std::uint64_t transport_generation = 0;
  std::vector<V1PathStatus> paths;
  std::string standby_state;
  std::uint64_t failover_count = 0;
  // The reason and the time are two separate optionals. The type does not force them to be set
  // together, so check each one before reading it.
  std::optional<std::string> last_failover_reason;
  std::optional<std::uint64_t> last_failover_unix;
  std::uint64_t tcp_flows_continued = 0;
  std::uint64_t tcp_flows_reset_by_exit_change = 0;
  std::uint64_t udp_flows_migrated = 0;
  std::uint64_t stale_frames_dropped = 0;
  std::optional<V1PathRequest> path_request;
  std::string recovery_state;
  std::optional<std::string> last_request_error;
  std::uint64_t path_requests_fulfilled = 0;
  std::uint64_t path_requests_refused = 0;
  // These counters are independent members. Nothing in the type keeps the started checks equal to
  // the finished, failed, timed out and interrupted ones, so do not derive one from the others.
  std::uint64_t optimize_candidates = 0;
  std::uint64_t optimize_promotions = 0;
  std::uint64_t optimize_checks_started = 0;
  std::uint64_t optimize_checks_finished = 0;
  std::uint64_t optimize_checks_no_better = 0;
  std::uint64_t optimize_measured_promotions = 0;
  std::uint64_t optimize_policy_promotions = 0;
  std::uint64_t optimize_checks_failed = 0;
  std::uint64_t optimize_checks_timed_out = 0;
  std::uint64_t optimize_checks_interrupted = 0;
};

// Each appends the record's JSON object to `out`.
void write_v1_multipath_status_json(const V1MultipathStatus& status, std::string& out);
void write_v1_path_status_json(const V1PathStatus& path, std::string& out);
void write_v1_path_request_json(const V1PathRequest& request, std::string& out);

}  // namespace quorvan::api_types

namespace quorvan::base::json {

// A specialisation must be declared in a namespace that encloses its primary template, which is
// why api_types is closed above and base::json opened. It must also be visible before anything
// uses these traits for the type.
template <>
struct RecordTraits<api_types::V1PathStatus> {
  using T = api_types::V1PathStatus;
  static constexpr std::string_view name = "V1PathStatus";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  // A tuple, since entries for strings, doubles and lists can differ in type. Key and member
  // pointer are paired by hand: swapping &T::rtt_ms and &T::jitter_ms would still compile, both
  // being optional doubles, and put each figure under the other's key.
  static constexpr auto fields = std::tuple{
      required("path_id", &T::path_id),
      required("role", &T::role),
      optional("interface_id", &T::interface_id),
      optional("interface_name", &T::interface_name),
      required("physical_path", &T::physical_path),
      required("exit_relay_id", &T::exit_relay_id),
      optional("generation", &T::generation),
      optional("rtt_ms", &T::rtt_ms),
      optional("jitter_ms", &T::jitter_ms),
      required("loss_percent", &T::loss_percent),
      required("healthy", &T::healthy),
  };
};

template <>
struct RecordTraits<api_types::V1PathRequest> {
  using T = api_types::V1PathRequest;
  static constexpr std::string_view name = "V1PathRequest";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  // Only `connecting` is given a separate, defaulted presence for the client; the other entries
  // keep the plain rule of `required` or `optional`.
  static constexpr auto fields = std::tuple{
      required("seq", &T::seq),
      required("kind", &T::kind),
      required("connecting", &T::connecting).for_client(Presence::defaulted),
      optional("primary_session_id", &T::primary_session_id),
      required("attached_session_ids", &T::attached_session_ids),
  };
};

template <>
struct RecordTraits<api_types::V1MultipathStatus> {
  using T = api_types::V1MultipathStatus;
  static constexpr std::string_view name = "V1MultipathStatus";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  // The defaulted client presence covers primary_session_id and each entry from path_request to
  // the end. The entries between, session_group to stale_frames_dropped, do not have it.
  static constexpr auto fields = std::tuple{
      optional("primary_session_id", &T::primary_session_id).for_client(Presence::defaulted),
      optional("session_group", &T::session_group),
      required("transport_generation", &T::transport_generation),
      required("paths", &T::paths),
      required("standby_state", &T::standby_state),
      required("failover_count", &T::failover_count),
      optional("last_failover_reason", &T::last_failover_reason),
      optional("last_failover_unix", &T::last_failover_unix),
      required("tcp_flows_continued", &T::tcp_flows_continued),
      required("tcp_flows_reset_by_exit_change", &T::tcp_flows_reset_by_exit_change),
      required("udp_flows_migrated", &T::udp_flows_migrated),
      required("stale_frames_dropped", &T::stale_frames_dropped),
      optional("path_request", &T::path_request).for_client(Presence::defaulted),
      required("recovery_state", &T::recovery_state).for_client(Presence::defaulted),
      optional("last_request_error", &T::last_request_error).for_client(Presence::defaulted),
      required("path_requests_fulfilled", &T::path_requests_fulfilled).for_client(Presence::defaulted),
      required("path_requests_refused", &T::path_requests_refused).for_client(Presence::defaulted),
      required("optimize_candidates", &T::optimize_candidates).for_client(Presence::defaulted),
      required("optimize_promotions", &T::optimize_promotions).for_client(Presence::defaulted),
      required("optimize_checks_started", &T::optimize_checks_started).for_client(Presence::defaulted),
      required("optimize_checks_finished", &T::optimize_checks_finished).for_client(Presence::defaulted),
      required("optimize_checks_no_better", &T::optimize_checks_no_better).for_client(Presence::defaulted),
      required("optimize_measured_promotions", &T::optimize_measured_promotions).for_client(Presence::defaulted),
      required("optimize_policy_promotions", &T::optimize_policy_promotions).for_client(Presence::defaulted),
      required("optimize_checks_failed", &T::optimize_checks_failed).for_client(Presence::defaulted),
      required("optimize_checks_timed_out", &T::optimize_checks_timed_out).for_client(Presence::defaulted),
      required("optimize_checks_interrupted", &T::optimize_checks_interrupted).for_client(Presence::defaulted),
  };
};

}  // namespace quorvan::base::json
