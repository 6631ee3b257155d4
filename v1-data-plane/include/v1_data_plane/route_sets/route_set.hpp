#pragma once

// The route set of one routed game: its exit groups, the binding of every destination to one of
// them, the flows it carries, its counters, and the change watch through which held flows learn
// that they should ask again. Pure bookkeeping under one short lock; it never waits for a network
// or a timer while holding it.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "api_types/backend/route_claims.hpp"
#include "api_types/status/route_set_status.hpp"
#include "base/result.hpp"
#include "v1_data_plane/route_sets/route_set_affinity.hpp"
#include "v1_data_plane/route_sets/route_set_types.hpp"

namespace quorvan::v1_data_plane {

inline constexpr std::size_t kTrackedDestinationLimit = 4096;
inline constexpr std::size_t kFlowLimit = 8192;
inline constexpr std::size_t kFlowPeerLimit = 64;
inline constexpr std::size_t kRetiredDestinationLimit = 64;
inline constexpr std::size_t kStoredFailureChars = 120;

enum class GroupTrigger : std::uint8_t {
  start = 0,
  destination = 1,
  prepare = 2,
  prewarm = 3,
  replacement = 4,
};

struct GroupRequested {
  RouteInstant not_before;
  std::uint64_t seq = 0;
  bool connecting = false;
};
struct GroupReady {
  ExitSessionHandle session;
};
struct GroupLost {};
struct GroupFailed {
  RouteInstant blocked_until;
};
using GroupState = std::variant<GroupRequested, GroupReady, GroupLost, GroupFailed>;

struct ExitGroup {
  std::optional<std::string> exit_relay_id;
  std::optional<std::string> session_group;
  std::optional<std::string> logical_route;
  std::optional<std::string> group_error;
  GroupState state;
  std::optional<RouteInstant> requested_at;
  std::optional<RouteInstant> offer_at;
  std::optional<RouteInstant> ready_at;
  GroupTrigger trigger = GroupTrigger::start;
  RouteInstant last_used;
  std::uint16_t serial = 0;
  bool awaiting_first_destination = false;
  bool start_group = false;

  bool requested() const { return std::holds_alternative<GroupRequested>(state); }
  bool ready() const { return std::holds_alternative<GroupReady>(state); }
  bool lost() const { return std::holds_alternative<GroupLost>(state); }
  bool failed() const { return std::holds_alternative<GroupFailed>(state); }
};

struct FirstContact {
  const char* group_state = "new_group";
  RouteInstant first_seen;
  std::optional<RouteInstant> decided;
  std::optional<RouteInstant> route_ready;
  std::optional<RouteInstant> first_forward;
  std::optional<RouteInstant> first_reply;
};

struct FlowRecord {
  std::string region_key;
  std::map<std::array<std::uint8_t, 17>, RouteInstant> peers;  // see `peer_key`
  std::uint8_t protocol = 0;  // 1 TCP, 0 UDP
};
// The ordered key of a flow peer (family byte, then the octets) and back.
std::array<std::uint8_t, 17> peer_key(const api_types::IpAddress& address);
api_types::IpAddress peer_address(const std::array<std::uint8_t, 17>& key);

struct RoutePreparation {
  std::vector<std::string> planned;
  RouteInstant started_at;
  std::optional<RouteInstant> settled_at;
  std::map<std::string, std::string> failures;
};

struct DirectProbeBudget {
  std::vector<RouteInstant> recent;
  RouteDuration window = std::chrono::seconds(1);
  std::size_t limit = 4;
  std::unordered_set<api_types::IpAddress, IpAddressHash> prefixes;
};
// Admits one probe of the address at `now` and records it, or refuses.
bool admit_direct_probe(DirectProbeBudget& budget, const api_types::IpAddress& address,
                        RouteInstant now);

struct RelayPreferences {
  std::vector<std::string> excluded_relay_ids;
  std::optional<std::string> preferred_ingress_relay_id;
};

struct SelectedProcess {
  std::uint32_t process_id = 0;
  std::uint64_t process_epoch = 0;
  friend bool operator==(const SelectedProcess&, const SelectedProcess&) = default;
};

struct RouteSetCounters {
  std::uint64_t tracking_limit = 0;
  std::uint64_t no_exit = 0;
  std::uint64_t pinned_unavailable = 0;
  std::uint64_t exit_unavailable = 0;
  std::uint64_t tcp_hold_expired = 0;
  std::uint64_t udp_hold_expired = 0;
  std::uint64_t held_flows = 0;
  std::uint64_t held_datagrams = 0;
  std::uint64_t refused_flows = 0;
  std::uint64_t decisions_by_evidence = 0;
  std::uint64_t decisions_by_default = 0;
  std::uint64_t decisions_by_fallback = 0;
  std::uint64_t decisions_unmeasured = 0;
  std::uint64_t decisions_by_location = 0;
  std::uint64_t decisions_by_bounded_location = 0;
  std::uint64_t retired_destinations = 0;
  std::uint64_t direct_probes_sent = 0;
  std::uint64_t passive_samples = 0;
  std::uint64_t decisions_cap_limited = 0;
  std::uint64_t groups_reclaimed = 0;
  std::uint64_t groups_prewarmed = 0;
  std::uint64_t prewarmed_groups_used = 0;
};

template <class V>
using AddressMap = std::unordered_map<api_types::IpAddress, V, IpAddressHash>;
using AddressSet = std::unordered_set<api_types::IpAddress, IpAddressHash>;

struct RouteSetState {
  std::optional<SelectedProcess> selected_process;
  std::unique_ptr<RouteRouting> routing;
  std::vector<api_types::V1DestinationStatus> retired_destinations_list;
  RelayPreferences relay_preferences;
  DirectProbeBudget probe_budget;
  RouteAffinity affinity;
  std::optional<RoutePreparation> preparation;
  std::optional<std::string> error;
  std::optional<RouteInstant> last_reclaim_at;
  std::optional<RouteInstant> group_request_hold_until;
  AddressMap<RouteChoice> destination_choices;
  AddressMap<RouteChoice> affinity_choices;
  AddressMap<std::uint32_t> destination_ordinals;
  std::uint32_t next_destination_ordinal = 0;
  AddressMap<RouteInstant> destination_attached_at;
  AddressMap<float> exit_leg_samples;
  AddressMap<FirstContact> first_contacts;
  std::set<std::string> regions_used;
  AddressMap<SelectedProcess> destination_processes;
  AddressMap<RouteInstant> tracked_destinations;
  AddressSet probes_in_flight;
  std::unordered_map<std::string, std::string> exit_for_region;
  std::unordered_map<std::uint64_t, FlowRecord> flows;
  std::map<std::string, ExitGroup> groups;
  std::shared_ptr<IngressClient> ingress_client;
  std::unordered_map<std::string, std::string> candidate_exits;  // region key to target name
  std::unordered_map<std::string, PreparedConnectionTarget> prepare_targets;
  std::uint64_t process_epoch = 1;
  RouteSetCounters counters;
  std::uint16_t next_group_serial = 0;
  std::uint64_t next_request_seq = 0;
  bool tracking_limit = false;
  bool stopped = false;
};

struct RouteSetIdentity {
  std::string first;
  std::string second;
  std::string third;
};

struct RouteSetConfig {
  RouteSetIdentity identity;
  DataPlanePolicy policy;
  RouteSetSettings settings;
  std::unique_ptr<RouteRouting> routing;
  AffinityMode affinity_mode = AffinityMode::per_destination;
  std::shared_ptr<IngressClient> ingress_client;
  std::shared_ptr<DirectProber> direct_prober;
  std::shared_ptr<const RouteClock> clock;  // the system clocks when absent
};

// A subscriber's view of the change watch: it remembers the version it has seen.
class RouteSetWatch {
 public:
  bool changed() const;
  void mark_seen();
  std::uint64_t seen_version() const { return seen_; }

 private:
  friend class RouteSet;
  RouteSetWatch(std::shared_ptr<const std::atomic<std::uint64_t>> version, std::uint64_t seen)
      : version_(std::move(version)), seen_(seen) {}
  std::shared_ptr<const std::atomic<std::uint64_t>> version_;
  std::uint64_t seen_ = 0;
};

class RouteSet : public std::enable_shared_from_this<RouteSet> {
 public:
  const RouteSetIdentity identity;
  const RouteSetSettings settings;
  const DataPlanePolicy policy;
  const std::shared_ptr<const RouteClock> clock;
  const RouteInstant created_at;
  const std::shared_ptr<DirectProber> direct_prober;

  struct Locked {
    std::unique_lock<std::mutex> guard;
    RouteSetState& state;
    RouteSetState* operator->() const { return &state; }
  };
  Locked lock();

  // Bumps the version and wakes every waker; call after releasing the lock.
  void notify_watchers();
  RouteSetWatch subscribe();
  // `wake` runs after every bump (on the notifying thread) until the returned id is removed.
  std::uint64_t add_waker(std::function<void()> wake);
  void remove_waker(std::uint64_t id);
  std::uint64_t state_version() const;

  RouteSet(RouteSetConfig config, RouteInstant created);

 private:
  std::mutex mutex_;
  RouteSetState state_;
  std::shared_ptr<std::atomic<std::uint64_t>> version_;
  std::mutex wakers_mutex_;
  std::map<std::uint64_t, std::function<void()>> wakers_;
  std::uint64_t next_waker_ = 0;
};

std::shared_ptr<RouteSet> create_route_set(RouteSetConfig config);

std::uint64_t route_set_age_ms(const RouteSet& route_set);
void count_udp_hold_expired(RouteSet& route_set);
void count_held_datagram(RouteSet& route_set);
void count_held_flow(RouteSet& route_set);
void count_tcp_hold_expired(RouteSet& route_set);

// Start: the first half inserts the start group and answers its key; once the offer path has
// answered, the second half removes the group again when the offer failed.
base::Result<std::string> begin_route_set_start(RouteSet& route_set,
                                                const api_types::V1RouteClaims& start_claims);
base::Status finish_route_set_start(RouteSet& route_set, const std::string& key,
                                    base::Status offer_result);

// What the offer path does to a group while it handles an offer.
void set_group_connecting(RouteSetState& state, const std::string& key, bool connecting);
void set_group_ready(RouteSetState& state, const std::string& key, ExitSessionHandle session,
                     std::optional<std::string> session_group,
                     std::optional<std::string> logical_route, RouteInstant ready_at,
                     std::optional<RouteInstant> offer_at = std::nullopt);
void set_group_offer_failed(RouteSetState& state, const RouteSetSettings& settings,
                            const std::string& key, std::string_view failure, RouteInstant now);

// Group requests and preparation.
std::string region_key_of(std::string_view text);
std::string shorten_failure_text(std::string_view text, std::size_t limit = kStoredFailureChars);
std::string offer_region_key(const RouteRouting& routing, const api_types::V1RouteClaims& claims);
void request_exit_group(RouteSetState& state, const std::string& key,
                        std::optional<std::string> exit_id, RouteInstant now, GroupTrigger trigger,
                        const RouteClock& clock);
bool expire_group_requests(RouteSetState& state, RouteInstant now,
                           const RouteSetSettings& settings);
void record_preparation_failure(RouteSetState& state, const std::string& key,
                                std::string_view failure, RouteInstant now);
void note_preparation_progress(RouteSetState& state, RouteInstant now);
std::optional<api_types::V1RoutePreparation> snapshot_route_preparation(
    const RouteSetState& state, RouteInstant created_at);
std::optional<api_types::V1GroupRequest> group_request_status(const RouteRouting& routing,
                                                              const std::string& key,
                                                              const ExitGroup& group,
                                                              RouteInstant now);

// Selection and attachment.
struct ExitAssignment {
  std::string region_key;
  ExitSessionHandle session;
  std::uint16_t serial = 0;
};
struct GroupHold {};
struct GroupRefused {
  std::string reason;
};
using GroupSelection = std::variant<ExitAssignment, GroupHold, GroupRefused>;

GroupSelection select_exit_group_for_destination(RouteSet& route_set,
                                                 const api_types::IpAddress& destination);
// The end of a direct probe: stores a measured time and lets the destination be chosen.
void finish_direct_probe(const std::weak_ptr<RouteSet>& route_set,
                         const api_types::IpAddress& destination, std::optional<double> rtt_ms);

GroupSelection attach_destination(RouteSetState& state, const api_types::IpAddress& destination,
                                  const RouteChoice& choice, RouteInstant now);
AddressSet collect_idle_destinations(const RouteSetState& state, RouteInstant now,
                                     RouteDuration limit);
void archive_retired_destinations(RouteSetState& state,
                                  std::vector<api_types::V1DestinationStatus> records);

// Destination tracking and flows.
void record_destination_observation(RouteSet& route_set, std::uint64_t flow_id,
                                    const std::string& region_key,
                                    const api_types::IpAddress& remote, std::uint8_t protocol);
void touch_destination(RouteSet& route_set, const api_types::IpAddress& remote);
void mark_destination_replied(RouteSet& route_set, const api_types::IpAddress& remote);
void retire_flow(RouteSet& route_set, std::uint64_t flow_id);
std::vector<std::string> take_regions_used(RouteSet& route_set);
std::optional<ExitSessionHandle> flow_transport_offer(RouteSet& route_set, std::uint64_t flow_id);

// Status.
api_types::V1RouteSetStatus snapshot_route_set_status(RouteSet& route_set);
std::optional<api_types::V1RoutePreparation> snapshot_preparation(RouteSet& route_set);
std::optional<std::string> default_exit_region(RouteSet& route_set);

// Accessors.
bool routes_by_exit_relay(RouteSet& route_set);
// A deep copy of the routing evidence, taken under the lock.
EvidenceStore snapshot_routing_evidence(RouteSet& route_set);
struct GroupPreferenceEntry {
  ExitSessionHandle session;
  bool against_preferences = false;
};
std::optional<GroupPreferenceEntry> group_preference_entry(const RelayPreferences& preferences,
                                                           const ExitGroup& group);

// Commands of the route runtime.
void set_selected_process(RouteSet& route_set, std::uint32_t process_id,
                          std::uint64_t process_epoch);
void reset_route_set(RouteSet& route_set);
void fail_group_request(RouteSet& route_set, std::uint64_t seq, std::string_view failure);
std::uint64_t reroute_route_set(RouteSet& route_set);
// `rebuild` rebuilds the routing settings in place from the new preferences and candidates.
std::uint64_t apply_routing_preferences(RouteSet& route_set,
                                        const std::function<void(RouteRouting&)>& rebuild,
                                        RelayPreferences relay_preferences);
void set_relay_preferences(RouteSet& route_set, RelayPreferences relay_preferences);
void set_candidate_exits(RouteSet& route_set,
                         std::unordered_map<std::string, std::string> candidate_exits);
std::uint64_t broadcast_preferences_changed(RouteSet& route_set);
std::optional<ExitSessionHandle> find_group_offer(RouteSet& route_set,
                                                  const std::optional<std::string>& session_group);
std::optional<ExitSessionHandle> primary_group_offer(RouteSet& route_set);
bool group_session_is_current(RouteSet& route_set, const std::string& session_group,
                              std::string_view session_text, std::uint64_t generation);
bool is_request_pending(RouteSet& route_set, std::uint64_t seq);

// Maintenance, preparation and prewarm.
void run_route_set_maintenance(RouteSet& route_set);
// One tick of the maintenance task: false once the route set is gone.
bool route_set_maintenance_tick(const std::weak_ptr<RouteSet>& route_set);
std::vector<std::string> prepare_route_set(RouteSet& route_set);
std::uint64_t prewarm_exit_groups(RouteSet& route_set, const std::vector<std::string>& keys);
bool lost_group_in_use(RouteSet& route_set);

}  // namespace quorvan::v1_data_plane
