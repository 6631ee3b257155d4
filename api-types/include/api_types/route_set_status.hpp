/*
 * Holds one status report as a tree of plain records and maps each of them to a JSON object.
 * V1RouteSetStatus is the root and owns the other records declared here by value, directly or
 * through vectors and optionals, so filling it means copying values in. Each shape is stated
 * twice, once as a struct and once as a RecordTraits tuple that lists the keys in the struct's
 * order. The two have to change together: a key that is written but not listed in the tuple makes
 * the reading check fail.
 */
#pragma once

// The route set of the routed game as the service status reports it: exit groups, open group
// requests, tracked destinations, decision, preparation and refusal counters. `exit_id` and
// `masked` are plain strings, empty for none, and left out when empty; `setup` and
// `first_contact` are left out when absent; every other absent value is null. The readers (used
// to check written text) refuse unknown keys.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "api_types/multipath_status.hpp"
#include "base/json/record.hpp"

namespace quorvan::api_types {

// Defined ahead of V1ExitGroupStatus because a std::optional member needs its complete type. Its
// five keys are present in every object; only the values of the two optional times can be null.
struct V1GroupSetup {
  std::string trigger;
  std::uint64_t requested_ms = 0;
  // Absent and zero are different answers: an unset time is written as null, a time set to 0 as 0.
  // Test has_value() rather than comparing with 0.
  std::optional<std::uint64_t> offer_ms;
  std::optional<std::uint64_t> ready_ms;
  bool warm = false;
};

// An object has 11 to 13 keys: `exit_id` goes when it is empty and `setup` when it is absent,
// while the other 11 stay.
struct V1ExitGroupStatus {
  std::string exit_region_id;
  // The empty string is the only mark for "none" here, whereas `exit_relay_id` below uses an unset
  // optional. Setting that one to an empty string would count as a present value, not as null.
  std::string exit_id;
  std::optional<std::string> exit_relay_id;
  std::optional<std::string> session_group;
  std::optional<std::string> logical_route;
  std::string state;
  std::uint64_t tcp_flows = 0;
  std::uint64_t udp_flows = 0;
  std::uint64_t destinations = 0;
  // Null when absent, unlike `setup` below, whose key disappears. A consumer has to handle both
  // forms of absence in the same object.
  std::optional<V1MultipathStatus> multipath;
  std::optional<std::string> error;
  bool start_group = false;
  std::optional<V1GroupSetup> setup;
};

// Has six keys, or five when `exit_id` is empty. An absent `exit_relay_id` keeps its key with
// null.
struct V1GroupRequest {
  std::uint64_t seq = 0;
  std::string exit_region_id;
  std::string exit_id;
  std::optional<std::string> exit_relay_id;
  std::string kind;
  bool connecting = false;
};

// The state and the first time are plain members and so have a value in every record. The four
// later times are independent optionals: nothing here requires an earlier one to be set before a
// later one, or the values to rise, so check each before subtracting.
struct V1FirstContact {
  std::string group_state;
  std::uint64_t first_seen_ms = 0;
  std::optional<std::uint64_t> decided_ms;
  std::optional<std::uint64_t> route_ready_ms;
  std::optional<std::uint64_t> first_forward_ms;
  std::optional<std::uint64_t> first_reply_ms;
};

// Of the 24 members only `masked`, `exit_id` and `first_contact` can lose their keys, so an object
// has 21 to 24 of them. The root uses this one type for two lists, and a member added here appears
// in both.
struct V1DestinationStatus {
  std::uint32_t ordinal = 0;
  std::string masked;
  std::string exit_region_id;
  std::string exit_id;
  std::string reason;
  // The two bounds are separate optionals, so a record can carry low 30 with high null. Nothing
  // here enforces that low is at most high.
  std::optional<std::uint32_t> estimate_low_ms;
  std::optional<std::uint32_t> estimate_high_ms;
  std::optional<std::uint32_t> sampled_exit_leg_ms;
  std::string basis;
  std::string confidence;
  std::uint64_t tcp_flows = 0;
  std::uint64_t udp_flows = 0;
  std::string selection_basis;
  std::string selection_confidence;
  // A second pair of bounds, stored independently of the estimate pair above; setting one pair
  // leaves the other as it was.
  std::optional<std::uint32_t> selection_low_ms;
  std::optional<std::uint32_t> selection_high_ms;
  // An empty list keeps its key and is written as an empty array, not null.
  std::vector<std::string> physical_path;
  std::optional<std::string> exit_relay_id;
  std::uint64_t process_epoch = 0;
  // Optional, so an unknown process is null and not process 0. The epoch above has no such mark:
  // its default is an ordinary 0.
  std::optional<std::uint32_t> process_id;
  std::optional<std::uint64_t> process_created_at;
  std::string destination_fingerprint;
  std::optional<V1FirstContact> first_contact;
  // A 32-bit count beside 64-bit flow counts, so a wider total needs a range check before it is
  // stored here.
  std::uint32_t udp_socket_peers = 0;
};

// The counters start at zero and are independent of each other. The root holds this record
// directly, not as an optional, so a report without refusals still carries the object with six
// zeros.
struct V1RefusalReasons {
  std::uint64_t tracking_limit = 0;
  std::uint64_t no_exit = 0;
  std::uint64_t pinned_unavailable = 0;
  std::uint64_t exit_unavailable = 0;
  std::uint64_t tcp_hold_expired = 0;
  std::uint64_t udp_hold_expired = 0;
};

// The four lists are independent vectors: nothing here stops a name from standing in two of them
// or ties their sizes together, so whoever fills the record keeps them consistent.
struct V1RoutePreparation {
  std::optional<std::string> start_region;
  bool start_ready = false;
  std::vector<std::string> planned;
  std::vector<std::string> ready;
  std::vector<std::string> pending;
  std::vector<std::string> failed;
  std::uint64_t started_ms = 0;
  std::optional<std::uint64_t> settled_ms;
};

// All 35 keys are present in every object, since none of this record's own members is of a kind
// that is left out. A default-constructed status is therefore a complete report with zeros, empty
// strings and lists, and nulls.
struct V1RouteSetStatus {
  std::optional<std::string> route_set_id;
  std::string affinity;
  std::vector<V1ExitGroupStatus> groups;
  std::vector<V1GroupRequest> group_requests;
  std::vector<V1DestinationStatus> destinations;
  std::uint64_t held_flows = 0;
  std::uint64_t refused_flows = 0;
  std::uint64_t decisions_by_evidence = 0;
  std::uint64_t decisions_by_default = 0;
  std::uint64_t decisions_by_fallback = 0;
  std::uint64_t decisions_unmeasured = 0;
  bool automatic = false;
  std::uint64_t kept_against_preferences = 0;
  std::uint64_t path_optimizations = 0;
  std::uint64_t direct_probes_sent = 0;
  std::uint64_t passive_samples = 0;
  std::optional<std::string> error;
  std::uint64_t decisions_by_location = 0;
  std::uint64_t decisions_by_bounded_location = 0;
  std::uint64_t retired_destinations = 0;
  std::uint64_t active_destinations = 0;
  std::string location_status;
  // The same record type as `destinations`, with no member that says which list an entry came
  // from; a consumer that merges the two has to remember that itself.
  std::vector<V1DestinationStatus> recent_destinations;
  std::uint64_t process_epoch = 0;
  std::uint64_t decisions_cap_limited = 0;
  std::uint64_t groups_reclaimed = 0;
  std::uint64_t age_ms = 0;
  std::uint64_t groups_prewarmed = 0;
  std::uint64_t prewarmed_groups_used = 0;
  // Null when absent, so its key stays, unlike `setup` in a group. When present, the whole record
  // is written, empty lists included.
  std::optional<V1RoutePreparation> preparation;
  std::uint64_t ingress_links_opened = 0;
  std::uint64_t ingress_links_used = 0;
  std::uint64_t ingress_links_expired = 0;
  V1RefusalReasons refusals;
  std::uint64_t held_datagrams = 0;
};

// Each appends the record's JSON object to `out`.
void write_v1_route_set_status_json(const V1RouteSetStatus& status, std::string& out);
// Text already in `out` stays in front: with "[" in it, the result starts "[{". Commas and closing
// brackets between objects are the caller's, and a reused string has to be cleared first.
void write_v1_exit_group_status_json(const V1ExitGroupStatus& group, std::string& out);
void write_v1_group_request_json(const V1GroupRequest& request, std::string& out);
void write_v1_group_setup_json(const V1GroupSetup& setup, std::string& out);
void write_v1_destination_status_json(const V1DestinationStatus& destination, std::string& out);
void write_v1_first_contact_json(const V1FirstContact& contact, std::string& out);
void write_v1_refusal_reasons_json(const V1RefusalReasons& reasons, std::string& out);
// Like its siblings it returns nothing, so a caller gets no status to test.
void write_v1_route_preparation_json(const V1RoutePreparation& preparation, std::string& out);

}  // namespace quorvan::api_types

namespace quorvan::base::json {

// An explicit specialization has to be declared before the first use that would instantiate the
// primary template. The records nested in others therefore have their traits ahead of the outer
// ones.
template <>
struct RecordTraits<api_types::V1GroupSetup> {
  using T = api_types::V1GroupSetup;
  static constexpr std::string_view name = "V1GroupSetup";
  static constexpr RecordShape shape = RecordShape::named;
  // Makes the check strict: one misspelt or unlisted key in written text is an error instead of
  // passing unnoticed.
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  // The compiler checks that each member exists, not that it belongs to its key. Pairing
  // "offer_ms" with &T::ready_ms would still compile, as both have the same type.
  static constexpr auto fields = std::tuple{
      required("trigger", &T::trigger),   required("requested_ms", &T::requested_ms),
      optional("offer_ms", &T::offer_ms), optional("ready_ms", &T::ready_ms),
      required("warm", &T::warm),
  };
};

template <>
struct RecordTraits<api_types::V1ExitGroupStatus> {
  using T = api_types::V1ExitGroupStatus;
  static constexpr std::string_view name = "V1ExitGroupStatus";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  // The wrapper chosen for a key decides how "none" looks: `optional` keeps the key with null,
  // `omitted_when_empty` drops it for an empty string, `omitted_when_absent` for an unset
  // optional. Changing a wrapper changes the JSON that consumers see.
  static constexpr auto fields = std::tuple{
      required("exit_region_id", &T::exit_region_id),
      omitted_when_empty("exit_id", &T::exit_id),
      optional("exit_relay_id", &T::exit_relay_id),
      optional("session_group", &T::session_group),
      optional("logical_route", &T::logical_route),
      required("state", &T::state),
      required("tcp_flows", &T::tcp_flows),
      required("udp_flows", &T::udp_flows),
      required("destinations", &T::destinations),
      optional("multipath", &T::multipath),
      optional("error", &T::error),
      required("start_group", &T::start_group),
      omitted_when_absent("setup", &T::setup),
  };
};

template <>
struct RecordTraits<api_types::V1GroupRequest> {
  using T = api_types::V1GroupRequest;
  static constexpr std::string_view name = "V1GroupRequest";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields = std::tuple{
      required("seq", &T::seq),
      required("exit_region_id", &T::exit_region_id),
      omitted_when_empty("exit_id", &T::exit_id),
      optional("exit_relay_id", &T::exit_relay_id),
      required("kind", &T::kind),
      required("connecting", &T::connecting),
  };
};

template <>
struct RecordTraits<api_types::V1FirstContact> {
  using T = api_types::V1FirstContact;
  static constexpr std::string_view name = "V1FirstContact";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields = std::tuple{
      required("group_state", &T::group_state),
      required("first_seen_ms", &T::first_seen_ms),
      optional("decided_ms", &T::decided_ms),
      optional("route_ready_ms", &T::route_ready_ms),
      optional("first_forward_ms", &T::first_forward_ms),
      optional("first_reply_ms", &T::first_reply_ms),
  };
};

template <>
struct RecordTraits<api_types::V1DestinationStatus> {
  using T = api_types::V1DestinationStatus;
  static constexpr std::string_view name = "V1DestinationStatus";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields = std::tuple{
      required("ordinal", &T::ordinal),
      omitted_when_empty("masked", &T::masked),
      required("exit_region_id", &T::exit_region_id),
      omitted_when_empty("exit_id", &T::exit_id),
      required("reason", &T::reason),
      optional("estimate_low_ms", &T::estimate_low_ms),
      optional("estimate_high_ms", &T::estimate_high_ms),
      optional("sampled_exit_leg_ms", &T::sampled_exit_leg_ms),
      required("basis", &T::basis),
      required("confidence", &T::confidence),
      required("tcp_flows", &T::tcp_flows),
      required("udp_flows", &T::udp_flows),
      required("selection_basis", &T::selection_basis),
      required("selection_confidence", &T::selection_confidence),
      optional("selection_low_ms", &T::selection_low_ms),
      optional("selection_high_ms", &T::selection_high_ms),
      required("physical_path", &T::physical_path),
      optional("exit_relay_id", &T::exit_relay_id),
      required("process_epoch", &T::process_epoch),
      optional("process_id", &T::process_id),
      optional("process_created_at", &T::process_created_at),
      required("destination_fingerprint", &T::destination_fingerprint),
      omitted_when_absent("first_contact", &T::first_contact),
      required("udp_socket_peers", &T::udp_socket_peers),
  };
};

template <>
struct RecordTraits<api_types::V1RefusalReasons> {
  using T = api_types::V1RefusalReasons;
  static constexpr std::string_view name = "V1RefusalReasons";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  // All six members share one type, so a swapped pair would compile and report one reason's count
  // under another's key.
  static constexpr auto fields = std::tuple{
      required("tracking_limit", &T::tracking_limit),
      required("no_exit", &T::no_exit),
      required("pinned_unavailable", &T::pinned_unavailable),
      required("exit_unavailable", &T::exit_unavailable),
      required("tcp_hold_expired", &T::tcp_hold_expired),
      required("udp_hold_expired", &T::udp_hold_expired),
  };
};

template <>
struct RecordTraits<api_types::V1RoutePreparation> {
  using T = api_types::V1RoutePreparation;
  static constexpr std::string_view name = "V1RoutePreparation";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields = std::tuple{
      optional("start_region", &T::start_region), required("start_ready", &T::start_ready),
      required("planned", &T::planned),           required("ready", &T::ready),
      required("pending", &T::pending),           required("failed", &T::failed),
      required("started_ms", &T::started_ms),     optional("settled_ms", &T::settled_ms),
  };
};

template <>
struct RecordTraits<api_types::V1RouteSetStatus> {
  using T = api_types::V1RouteSetStatus;
  static constexpr std::string_view name = "V1RouteSetStatus";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  // Flow, decision and group counters are all 64-bit here, so a mispaired key goes unnoticed by
  // the compiler; compare each key with its member when adding a line.
  static constexpr auto fields = std::tuple{
      optional("route_set_id", &T::route_set_id),
      required("affinity", &T::affinity),
      required("groups", &T::groups),
      required("group_requests", &T::group_requests),
      required("destinations", &T::destinations),
      required("held_flows", &T::held_flows),
      required("refused_flows", &T::refused_flows),
      required("decisions_by_evidence", &T::decisions_by_evidence),
      required("decisions_by_default", &T::decisions_by_default),
      required("decisions_by_fallback", &T::decisions_by_fallback),
      required("decisions_unmeasured", &T::decisions_unmeasured),
      required("automatic", &T::automatic),
      required("kept_against_preferences", &T::kept_against_preferences),
      required("path_optimizations", &T::path_optimizations),
      required("direct_probes_sent", &T::direct_probes_sent),
      required("passive_samples", &T::passive_samples),
      optional("error", &T::error),
      required("decisions_by_location", &T::decisions_by_location),
      required("decisions_by_bounded_location", &T::decisions_by_bounded_location),
      required("retired_destinations", &T::retired_destinations),
      required("active_destinations", &T::active_destinations),
      required("location_status", &T::location_status),
      required("recent_destinations", &T::recent_destinations),
      required("process_epoch", &T::process_epoch),
      required("decisions_cap_limited", &T::decisions_cap_limited),
      required("groups_reclaimed", &T::groups_reclaimed),
      required("age_ms", &T::age_ms),
      required("groups_prewarmed", &T::groups_prewarmed),
      required("prewarmed_groups_used", &T::prewarmed_groups_used),
      optional("preparation", &T::preparation),
      required("ingress_links_opened", &T::ingress_links_opened),
      required("ingress_links_used", &T::ingress_links_used),
      required("ingress_links_expired", &T::ingress_links_expired),
      required("refusals", &T::refusals),
      required("held_datagrams", &T::held_datagrams),
  };
};

}  // namespace quorvan::base::json
