/*
 * A tree of plain records describes how a game's traffic is spread over exits, with the route set
 * status at its root. Exit groups, group requests and destinations hang from it as lists, and each
 * exit group can embed a full multipath status of its own. Everything is held by value, so copying
 * the root copies the whole report. The tables in the second half give each record its JSON keys.
 * They use three ways to show a missing value: null, a key left out when a string is empty, and a
 * key left out when an optional is empty.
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

#include "api_types/status/multipath_status.hpp"
#include "base/json/record.hpp"

namespace quorvan::api_types {

// Only the trigger and the request time must have a value; offer_ms and ready_ms may be empty.
// When the enclosing group has no setup, the `setup` key is left out, but once a setup exists its
// empty times are written as null. A setup requested at 120 without an offer thus has requested_ms
// 120 and offer_ms null.
struct V1GroupSetup {
  std::string trigger;
  std::uint64_t requested_ms = 0;
  std::optional<std::uint64_t> offer_ms;
  std::optional<std::uint64_t> ready_ms;
  bool warm = false;
};

// Three members say "none" in three ways: an empty exit_id drops its key, an empty optional such
// as exit_relay_id gives null, and an empty setup drops its key. Choose the matching entry kind in
// the table when adding a member, because the member's type alone does not decide the form.
struct V1ExitGroupStatus {
  std::string exit_region_id;
  // A plain string, so "no exit" and an empty id are the same value. With exit_id empty the object
  // has no such key, whereas an empty exit_relay_id still shows as null.
  std::string exit_id;
  std::optional<std::string> exit_relay_id;
  std::optional<std::string> session_group;
  std::optional<std::string> logical_route;
  // Free text to this type. Unlike exit_id it keeps its key when it is empty.
  std::string state;
  std::uint64_t tcp_flows = 0;
  std::uint64_t udp_flows = 0;
  std::uint64_t destinations = 0;
  // Embedded by value, so V1MultipathStatus must be a complete type here; a forward declaration in
  // place of the include would not compile.
  std::optional<V1MultipathStatus> multipath;
  std::optional<std::string> error;
  bool start_group = false;
  std::optional<V1GroupSetup> setup;
};

// Unlike V1PathRequest, which a multipath status holds at most once, several of these can be open
// at a time, because the route set keeps them in a list. `seq` is what tells them apart when
// region and kind are equal, though the type itself does not enforce unique numbers.
struct V1GroupRequest {
  std::uint64_t seq = 0;
  std::string exit_region_id;
  std::string exit_id;
  std::optional<std::string> exit_relay_id;
  std::string kind;
  bool connecting = false;
};

// The state and the first-seen time are plain members, and the four later times are optionals.
// Test a time for presence and not against 0, because 0 is a valid reading: first_reply_ms of 0 is
// a value, null is no reply time.
struct V1FirstContact {
  std::string group_state;
  std::uint64_t first_seen_ms = 0;
  std::optional<std::uint64_t> decided_ms;
  std::optional<std::uint64_t> route_ready_ms;
  std::optional<std::uint64_t> first_forward_ms;
  std::optional<std::uint64_t> first_reply_ms;
};

// Used for two lists of the route set, `destinations` and `recent_destinations`, so a change here
// alters the JSON of both. It carries two parallel sets of range, basis and confidence, one with
// the selection_ prefix and one without; take care not to mix them, since their members have the
// same types.
struct V1DestinationStatus {
  std::uint32_t ordinal = 0;
  std::string masked;
  std::string exit_region_id;
  std::string exit_id;
  std::string reason;
  // Low and high are separate optionals, and nothing here makes them come as a pair or keeps low
  // at or below high. A reader that wants the width of the range has to check both first: 20 and
  // 35 give 15, while 20 and null give no width.
  std::optional<std::uint32_t> estimate_low_ms;
  std::optional<std::uint32_t> estimate_high_ms;
  std::optional<std::uint32_t> sampled_exit_leg_ms;
  std::string basis;
  std::string confidence;
  std::uint64_t tcp_flows = 0;
  std::uint64_t udp_flows = 0;
  std::string selection_basis;
  std::string selection_confidence;
  std::optional<std::uint32_t> selection_low_ms;
  std::optional<std::uint32_t> selection_high_ms;
  std::vector<std::string> physical_path;
  std::optional<std::string> exit_relay_id;
  std::uint64_t process_epoch = 0;
  // Optional, so that an unknown process is null and cannot be confused with process id 0.
  // process_created_at is optional on its own and may be empty even when the id is set.
  std::optional<std::uint32_t> process_id;
  std::optional<std::uint64_t> process_created_at;
  std::string destination_fingerprint;
  // When this is empty the key is left out altogether, in contrast to the null of the optionals
  // above it. The times inside are 64-bit, while the estimates in this record are 32-bit.
  std::optional<V1FirstContact> first_contact;
  std::uint32_t udp_socket_peers = 0;
};

// Held by value in the route set status, so there is no "absent" state: without refusals it is an
// object full of zeros. The counters carry no total of their own.
struct V1RefusalReasons {
  std::uint64_t tracking_limit = 0;
  std::uint64_t no_exit = 0;
  std::uint64_t pinned_unavailable = 0;
  std::uint64_t exit_unavailable = 0;
  std::uint64_t tcp_hold_expired = 0;
  std::uint64_t udp_hold_expired = 0;
};

// Four lists of names and two times. The type does not check that ready, pending and failed
// together make up planned, or that a name stands in just one of them; whoever fills the record
// has to keep that consistent.
struct V1RoutePreparation {
  std::optional<std::string> start_region;
  bool start_ready = false;
  std::vector<std::string> planned;
  std::vector<std::string> ready;
  std::vector<std::string> pending;
  std::vector<std::string> failed;
  std::uint64_t started_ms = 0;
  // Empty is the only sign here that preparation has no settling time. started_ms has no such
  // state, so its 0 can be either a real reading or the initial value.
  std::optional<std::uint64_t> settled_ms;
};

// The root record. A default-constructed one can already be written: lists are empty, counters are
// 0 and the optionals are null. Its members are public and unchecked, so agreement between a
// counter and a list, for example active_destinations and the length of `destinations`, rests with
// the code that fills it.
struct V1RouteSetStatus {
  std::optional<std::string> route_set_id;
  std::string affinity;
  std::vector<V1ExitGroupStatus> groups;
  std::vector<V1GroupRequest> group_requests;
  std::vector<V1DestinationStatus> destinations;
  std::uint64_t held_flows = 0;
  // A counter of its own. Nothing in this type ties it to the sum of the counters in `refusals`,
  // so both must be updated where a refusal is recorded.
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
  std::vector<V1DestinationStatus> recent_destinations;
  std::uint64_t process_epoch = 0;
  std::uint64_t decisions_cap_limited = 0;
  std::uint64_t groups_reclaimed = 0;
  std::uint64_t age_ms = 0;
  std::uint64_t groups_prewarmed = 0;
  std::uint64_t prewarmed_groups_used = 0;
  // Null when there is no preparation. This differs from `setup` and `first_contact`, whose keys
  // disappear, so the table entry must stay `optional`.
  std::optional<V1RoutePreparation> preparation;
  std::uint64_t ingress_links_opened = 0;
  std::uint64_t ingress_links_used = 0;
  std::uint64_t ingress_links_expired = 0;
  V1RefusalReasons refusals;
  std::uint64_t held_datagrams = 0;
};

// Each appends the record's JSON object to `out`.
void write_v1_route_set_status_json(const V1RouteSetStatus& status, std::string& out);
// The single-record writers append too, so text already in `out` stays in front. To build a list
// by hand, the caller has to supply the brackets and commas around the objects.
void write_v1_exit_group_status_json(const V1ExitGroupStatus& group, std::string& out);
void write_v1_group_request_json(const V1GroupRequest& request, std::string& out);
void write_v1_group_setup_json(const V1GroupSetup& setup, std::string& out);
// Takes one destination, whichever of the two lists it comes from; the object itself does not say
// which list that was.
void write_v1_destination_status_json(const V1DestinationStatus& destination, std::string& out);
void write_v1_first_contact_json(const V1FirstContact& contact, std::string& out);
void write_v1_refusal_reasons_json(const V1RefusalReasons& reasons, std::string& out);
// Takes the record and not the optional, so the caller must check that `preparation` has a value
// before dereferencing it for this call.
void write_v1_route_preparation_json(const V1RoutePreparation& preparation, std::string& out);

}  // namespace quorvan::api_types

namespace quorvan::base::json {

// Each nested record has its own specialisation, and with it its own key list and its own refusal
// of unknown keys. A stray key inside `setup` is therefore judged against this table and not
// against that of the exit group.
template <>
struct RecordTraits<api_types::V1GroupSetup> {
  using T = api_types::V1GroupSetup;
  static constexpr std::string_view name = "V1GroupSetup";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  // `trigger` and `requested_ms` are the two entries without a defaulted client presence. Some
  // lines hold two entries, so look at both halves when adding or moving one.
  static constexpr auto fields = std::tuple{
      required("trigger", &T::trigger),   required("requested_ms", &T::requested_ms),
      optional("offer_ms", &T::offer_ms).for_client(Presence::defaulted), optional("ready_ms", &T::ready_ms).for_client(Presence::defaulted),
      required("warm", &T::warm).for_client(Presence::defaulted),
  };
};

template <>
struct RecordTraits<api_types::V1ExitGroupStatus> {
  using T = api_types::V1ExitGroupStatus;
  static constexpr std::string_view name = "V1ExitGroupStatus";
  static constexpr RecordShape shape = RecordShape::named;
  // Refusing unknown keys means that text with a key missing from the table below does not read
  // back. Add a new key to the table together with the code that writes it.
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  // The entry kind decides how "none" looks. With exit_id empty, no error and no setup, the object
  // has no exit_id, has error as null and has no setup. Changing `omitted_when_absent` to
  // `optional` would compile and turn a left-out key into a null one.
  static constexpr auto fields = std::tuple{
      required("exit_region_id", &T::exit_region_id),
      omitted_when_empty("exit_id", &T::exit_id).for_client(Presence::defaulted),
      optional("exit_relay_id", &T::exit_relay_id).for_client(Presence::defaulted),
      optional("session_group", &T::session_group).for_client(Presence::defaulted),
      optional("logical_route", &T::logical_route).for_client(Presence::defaulted),
      required("state", &T::state),
      required("tcp_flows", &T::tcp_flows),
      required("udp_flows", &T::udp_flows),
      required("destinations", &T::destinations),
      optional("multipath", &T::multipath).for_client(Presence::defaulted),
      optional("error", &T::error).for_client(Presence::defaulted),
      required("start_group", &T::start_group).for_client(Presence::defaulted),
      omitted_when_absent("setup", &T::setup).for_client(Presence::defaulted),
  };
};

template <>
struct RecordTraits<api_types::V1GroupRequest> {
  using T = api_types::V1GroupRequest;
  static constexpr std::string_view name = "V1GroupRequest";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  // exit_region_id is plainly required, but exit_id may be left out, so a request can name a
  // region without naming an exit in it.
  static constexpr auto fields = std::tuple{
      required("seq", &T::seq),
      required("exit_region_id", &T::exit_region_id),
      omitted_when_empty("exit_id", &T::exit_id).for_client(Presence::defaulted),
      optional("exit_relay_id", &T::exit_relay_id).for_client(Presence::defaulted),
      required("kind", &T::kind),
      required("connecting", &T::connecting).for_client(Presence::defaulted),
  };
};

template <>
struct RecordTraits<api_types::V1FirstContact> {
  using T = api_types::V1FirstContact;
  static constexpr std::string_view name = "V1FirstContact";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  // The presence rules follow the struct: the two plain members are required, and the four later
  // times are optional with a defaulted client presence.
  static constexpr auto fields = std::tuple{
      required("group_state", &T::group_state),
      required("first_seen_ms", &T::first_seen_ms),
      optional("decided_ms", &T::decided_ms).for_client(Presence::defaulted),
      optional("route_ready_ms", &T::route_ready_ms).for_client(Presence::defaulted),
      optional("first_forward_ms", &T::first_forward_ms).for_client(Presence::defaulted),
      optional("first_reply_ms", &T::first_reply_ms).for_client(Presence::defaulted),
  };
};

template <>
struct RecordTraits<api_types::V1DestinationStatus> {
  using T = api_types::V1DestinationStatus;
  static constexpr std::string_view name = "V1DestinationStatus";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  // Several neighbours share one type, such as the four range bounds and the two flow counters, so
  // the compiler will not notice a key paired with the wrong member. Compare key and member name
  // on each line after an edit; here they are spelled the same throughout.
  static constexpr auto fields = std::tuple{
      required("ordinal", &T::ordinal).for_client(Presence::defaulted),
      omitted_when_empty("masked", &T::masked).for_client(Presence::defaulted),
      required("exit_region_id", &T::exit_region_id),
      omitted_when_empty("exit_id", &T::exit_id).for_client(Presence::defaulted),
      required("reason", &T::reason),
      optional("estimate_low_ms", &T::estimate_low_ms).for_client(Presence::defaulted),
      optional("estimate_high_ms", &T::estimate_high_ms).for_client(Presence::defaulted),
      optional("sampled_exit_leg_ms", &T::sampled_exit_leg_ms).for_client(Presence::defaulted),
      required("basis", &T::basis),
      required("confidence", &T::confidence),
      required("tcp_flows", &T::tcp_flows),
      required("udp_flows", &T::udp_flows),
      required("selection_basis", &T::selection_basis).for_client(Presence::defaulted),
      required("selection_confidence", &T::selection_confidence).for_client(Presence::defaulted),
      optional("selection_low_ms", &T::selection_low_ms).for_client(Presence::defaulted),
      optional("selection_high_ms", &T::selection_high_ms).for_client(Presence::defaulted),
      required("physical_path", &T::physical_path).for_client(Presence::defaulted),
      optional("exit_relay_id", &T::exit_relay_id).for_client(Presence::defaulted),
      required("process_epoch", &T::process_epoch).for_client(Presence::defaulted),
      optional("process_id", &T::process_id).for_client(Presence::defaulted),
      optional("process_created_at", &T::process_created_at).for_client(Presence::defaulted),
      required("destination_fingerprint", &T::destination_fingerprint).for_client(Presence::defaulted),
      omitted_when_absent("first_contact", &T::first_contact).for_client(Presence::defaulted),
      required("udp_socket_peers", &T::udp_socket_peers).for_client(Presence::defaulted),
  };
};

template <>
struct RecordTraits<api_types::V1RefusalReasons> {
  using T = api_types::V1RefusalReasons;
  static constexpr std::string_view name = "V1RefusalReasons";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  // The one table of this group in which each entry has a defaulted client presence. Even an empty
  // object therefore fits the client's rules, with the counters at their initial 0.
  static constexpr auto fields = std::tuple{
      required("tracking_limit", &T::tracking_limit).for_client(Presence::defaulted),
      required("no_exit", &T::no_exit).for_client(Presence::defaulted),
      required("pinned_unavailable", &T::pinned_unavailable).for_client(Presence::defaulted),
      required("exit_unavailable", &T::exit_unavailable).for_client(Presence::defaulted),
      required("tcp_hold_expired", &T::tcp_hold_expired).for_client(Presence::defaulted),
      required("udp_hold_expired", &T::udp_hold_expired).for_client(Presence::defaulted),
  };
};

template <>
struct RecordTraits<api_types::V1RoutePreparation> {
  using T = api_types::V1RoutePreparation;
  static constexpr std::string_view name = "V1RoutePreparation";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  // The four lists and started_ms are required without a client default, so an empty list must
  // still be written as a list. The remaining three entries are defaulted for the client.
  static constexpr auto fields = std::tuple{
      optional("start_region", &T::start_region).for_client(Presence::defaulted), required("start_ready", &T::start_ready).for_client(Presence::defaulted),
      required("planned", &T::planned),           required("ready", &T::ready),
      required("pending", &T::pending),           required("failed", &T::failed),
      required("started_ms", &T::started_ms),     optional("settled_ms", &T::settled_ms).for_client(Presence::defaulted),
  };
};

template <>
struct RecordTraits<api_types::V1RouteSetStatus> {
  using T = api_types::V1RouteSetStatus;
  static constexpr std::string_view name = "V1RouteSetStatus";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  // Only `affinity` and `groups` lack the defaulted client presence. A key added here without that
  // marking becomes one the client also insists on, so text from a writer that does not know the
  // key would no longer satisfy it.
  static constexpr auto fields = std::tuple{
      optional("route_set_id", &T::route_set_id).for_client(Presence::defaulted),
      required("affinity", &T::affinity),
      required("groups", &T::groups),
      required("group_requests", &T::group_requests).for_client(Presence::defaulted),
      required("destinations", &T::destinations).for_client(Presence::defaulted),
      required("held_flows", &T::held_flows).for_client(Presence::defaulted),
      required("refused_flows", &T::refused_flows).for_client(Presence::defaulted),
      required("decisions_by_evidence", &T::decisions_by_evidence).for_client(Presence::defaulted),
      required("decisions_by_default", &T::decisions_by_default).for_client(Presence::defaulted),
      required("decisions_by_fallback", &T::decisions_by_fallback).for_client(Presence::defaulted),
      required("decisions_unmeasured", &T::decisions_unmeasured).for_client(Presence::defaulted),
      required("automatic", &T::automatic).for_client(Presence::defaulted),
      required("kept_against_preferences", &T::kept_against_preferences).for_client(Presence::defaulted),
      required("path_optimizations", &T::path_optimizations).for_client(Presence::defaulted),
      required("direct_probes_sent", &T::direct_probes_sent).for_client(Presence::defaulted),
      required("passive_samples", &T::passive_samples).for_client(Presence::defaulted),
      optional("error", &T::error).for_client(Presence::defaulted),
      required("decisions_by_location", &T::decisions_by_location).for_client(Presence::defaulted),
      required("decisions_by_bounded_location", &T::decisions_by_bounded_location).for_client(Presence::defaulted),
      required("retired_destinations", &T::retired_destinations).for_client(Presence::defaulted),
      required("active_destinations", &T::active_destinations).for_client(Presence::defaulted),
      required("location_status", &T::location_status).for_client(Presence::defaulted),
      required("recent_destinations", &T::recent_destinations).for_client(Presence::defaulted),
      required("process_epoch", &T::process_epoch).for_client(Presence::defaulted),
      required("decisions_cap_limited", &T::decisions_cap_limited).for_client(Presence::defaulted),
      required("groups_reclaimed", &T::groups_reclaimed).for_client(Presence::defaulted),
      required("age_ms", &T::age_ms).for_client(Presence::defaulted),
      required("groups_prewarmed", &T::groups_prewarmed).for_client(Presence::defaulted),
      required("prewarmed_groups_used", &T::prewarmed_groups_used).for_client(Presence::defaulted),
      optional("preparation", &T::preparation).for_client(Presence::defaulted),
      required("ingress_links_opened", &T::ingress_links_opened).for_client(Presence::defaulted),
      required("ingress_links_used", &T::ingress_links_used).for_client(Presence::defaulted),
      required("ingress_links_expired", &T::ingress_links_expired).for_client(Presence::defaulted),
      required("refusals", &T::refusals).for_client(Presence::defaulted),
      required("held_datagrams", &T::held_datagrams).for_client(Presence::defaulted),
  };
};

}  // namespace quorvan::base::json
