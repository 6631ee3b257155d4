#pragma once

// The route-selection state of a game router: which exit carries each new TCP endpoint and UDP
// destination, and what the router learns afterwards. One TCP endpoint never changes exit, a
// destination keeps its first exit (per transport), and no new endpoint is admitted on a plan
// older than 45 seconds. Every operation runs under the router's lock.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api_types/net_address.hpp"
#include "base/result.hpp"
#include "v1_data_plane/routing/destination_plan.hpp"
#include "v1_data_plane/route_sets/route_set_affinity.hpp"
#include "v1_data_plane/route_sets/route_set_types.hpp"
#include "v1_data_plane/routing/routing_index.hpp"

namespace quorvan::v1_data_plane::routing {

// One table type for destination affinity: the route set's.
using DestinationAffinity = RouteAffinity;
DestinationAffinity new_destination_affinity(AffinityMode mode);

struct SampleResult {
  std::string exit_relay_id;
  std::uint32_t latency_ms = 0;
  friend bool operator==(const SampleResult&, const SampleResult&) = default;
};

struct DestinationSample {
  std::vector<SampleResult> results;
  RouteInstant expires_at;
};

struct EndpointKey {
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  friend auto operator<=>(const EndpointKey&, const EndpointKey&) = default;
};

struct EndpointRecord {
  api_types::SocketAddress destination;
  std::string exit_relay_id;
};

struct IpAddressLess {
  bool operator()(const api_types::IpAddress& a, const api_types::IpAddress& b) const {
    return std::pair(a.v6, a.octets) < std::pair(b.v6, b.octets);
  }
};

struct RouteSelectionState {
  RoutingIndex tcp_index;
  RoutingIndex udp_index;
  DestinationAffinity tcp_affinity;
  DestinationAffinity udp_affinity;
  std::map<api_types::IpAddress, DestinationSample, IpAddressLess> destination_samples;
  std::map<EndpointKey, EndpointRecord> endpoint_history;
  std::map<std::string, RouteInstant, std::less<>> retired_exits;
  bool stopped = false;
};

inline constexpr std::size_t kMaxAffinityAssignments = 128;
inline constexpr std::size_t kMaxEndpointHistory = 256;
inline constexpr std::size_t kMaxDestinationSamples = 128;
inline constexpr auto kPlanFreshness = std::chrono::seconds(45);
inline constexpr auto kExitRetirement = std::chrono::seconds(60);

inline constexpr std::uint8_t kProtocolTcp = 6;
inline constexpr std::uint8_t kProtocolUdp = 17;

// The state a router starts with for a plan: both indexes from the plan's inputs and evidence,
// empty per-destination affinities, nothing sampled, nothing retired.
RouteSelectionState route_selection_for_plan(const DestinationPlan& plan,
                                             std::shared_ptr<const RouteClock> clock = nullptr);

base::Result<std::string> choose_endpoint_exit(RouteSelectionState& state, std::uint8_t protocol,
                                               EndpointKey key,
                                               const api_types::SocketAddress& destination,
                                               bool plan_fresh, RouteInstant now);
base::Status note_udp_destination_exit(RouteSelectionState& state,
                                       const api_types::SocketAddress& destination,
                                       std::string_view exit_relay_id, RouteInstant now);

// What a native connection candidate must carry to be the router's: the listener it was
// redirected to (family, address, port) and the identity values the router's published listener
// gave the driver.
struct CandidateIdentity {
  std::uint8_t family = 0;
  std::array<std::uint8_t, 16> listener_address{};
  std::uint16_t listener_port = 0;
  std::array<std::array<std::uint8_t, 16>, 4> ids{};
  std::array<std::uint64_t, 3> values{};
  std::uint64_t listener_endpoint = 0;
  std::uint32_t compartment = 0;
  friend bool operator==(const CandidateIdentity&, const CandidateIdentity&) = default;
};

// The game router's share in route selection: its plan, its lock and the state under it.
struct RouteSelectionRouter {
  std::shared_ptr<DestinationPlan> plan;
  std::shared_ptr<const RouteClock> clock;
  std::mutex lock;
  RouteSelectionState state;  // under `lock`
  NativeTargetState native;   // what the router's native binding says about its targets
  // The router's copies of its listener's identity, under `lock`; none until it has one.
  std::optional<CandidateIdentity> identity;
  // Under `lock`: the state is the one a publication of the game set up.
  bool set_up = false;
};

// Gives the router its listener's identity (a new listener of the game replaces the old one's).
void set_candidate_identity(RouteSelectionRouter& router, const CandidateIdentity& identity);

// The exit of an endpoint of `protocol` as the router's state gives it, both indexes first given
// the plan's current inputs; a new endpoint only while the plan is at most 45 s old and
// `allow_new` holds. Takes the plan's read lock, then the router's.
base::Result<std::string> choose_router_exit(RouteSelectionRouter& router, std::uint8_t protocol,
                                             EndpointKey key,
                                             const api_types::SocketAddress& remote,
                                             bool allow_new);

// The plan's target for a new TCP endpoint, with the router's native binding fields; a
// candidate whose identity is not the router's is refused before anything is chosen.
base::Result<DestinationTarget> choose_tcp_target(RouteSelectionRouter& router,
                                                  const CandidateIdentity& candidate,
                                                  EndpointKey key,
                                                  const api_types::SocketAddress& remote);

// Forgets a TCP endpoint whose connection has ended: the history bounds the endpoints alive at
// once, not those a game ever opened (a game opens thousands over a session). The endpoint's
// destination keeps its exit through the affinity. Takes the router's lock.
void forget_tcp_endpoint(RouteSelectionRouter& router, EndpointKey key);

// Exit feedback.
void retire_udp_exit(RouteSelectionRouter& router, std::string_view exit_relay_id);
void clear_udp_exit_retirement(RouteSelectionRouter& router, std::string_view exit_relay_id);
bool is_udp_exit_retired(RouteSelectionRouter& router, std::string_view exit_relay_id);
void report_tcp_exit_outcome(RouteSelectionRouter& router, std::string_view exit_relay_id,
                             bool succeeded);

struct SampleCandidate {
  std::string exit_relay_id;
  api_types::IpAddress ingress;
  friend bool operator==(const SampleCandidate&, const SampleCandidate&) = default;
  friend bool operator<(const SampleCandidate& a, const SampleCandidate& b) {
    if (a.exit_relay_id != b.exit_relay_id) return a.exit_relay_id < b.exit_relay_id;
    return IpAddressLess{}(a.ingress, b.ingress);
  }
};
std::optional<std::set<SampleCandidate>> begin_destination_sample(
    RouteSelectionRouter& router, const api_types::IpAddress& destination);
void record_destination_sample(RouteSelectionRouter& router,
                               const api_types::IpAddress& destination,
                               std::vector<SampleResult> results);

// A relay session opened to sample one exit: what it observed goes into both indexes, its
// primary path's round trip becomes the exit's measured UDP latency, and the TCP evidence is
// published to the plan. `relay_path` is the session's path, ingress first.
base::Status record_sample_session(RouteSelectionRouter& router, std::string_view exit_relay_id,
                                   std::string_view session_slug,
                                   const std::vector<std::string>& relay_path,
                                   ExitSession& session);

// The next usable UDP exit from `position`: a target with a UDP route, not excluded (exact
// text), whose physical exit has a session entry without a marker and with an open session.
// `position` stays just behind the target returned. `Table` maps 16-byte physical exits to
// entries with a `marker` (optional instant); `is_open` tells whether an entry's session is open.
// `Excluded` is a set of exit relay ids with `contains`.
template <class Excluded, class Table, class IsOpen>
const DestinationTarget* find_udp_exit_candidate(
    std::map<std::string, DestinationTarget, std::less<>>::const_iterator& position,
    std::map<std::string, DestinationTarget, std::less<>>::const_iterator end,
    const Excluded& excluded, const Table& sessions, const IsOpen& is_open) {
  while (position != end) {
    const DestinationTarget& target = position->second;
    ++position;
    if (!target.udp_route_id || excluded.contains(target.exit_relay_id)) continue;
    const auto entry = sessions.find(target.physical_exit_id);
    if (entry == sessions.end() || entry->second.marker || !is_open(entry->second)) continue;
    return &target;
  }
  return nullptr;
}

// What the native publication check reads of a game's native endpoint lease; the lease owns the
// layout of its published target records.
class NativePublication {
 public:
  virtual ~NativePublication() = default;
  virtual base::Status check_live() const = 0;
  virtual bool listener_is_v6() const = 0;
  virtual std::uint32_t compartment() const = 0;
  virtual std::array<std::uint8_t, 16> default_physical_exit() const = 0;
  // The record the lease's template gives for a target (ingress first, native identity last).
  virtual std::vector<std::uint8_t> target_record(const DestinationTarget& target) const = 0;
  // The published records; empty means the lease's single record stands alone.
  virtual std::vector<std::vector<std::uint8_t>> published_records() const = 0;
  virtual std::vector<std::uint8_t> single_record() const = 0;
  // The live listener's address with the identity values it gave the driver: what a candidate
  // must carry to be the router's.
  virtual base::Result<CandidateIdentity> router_identity() const = 0;
};

struct RouteSelectionSetup {
  RouteSelectionState state;
  CandidateIdentity identity;
};

// Proves the driver's publication matches the plan, then sets up the router's route selection.
base::Result<RouteSelectionSetup> create_route_selection(
    const DestinationPlan& plan, const NativePublication& lease,
    std::shared_ptr<const RouteClock> clock = nullptr);

// The router takes a publication's set-up: the listener's identity always (a new listener of the
// game replaces the old one's), the state only from the first, so that the game's later
// listeners keep the affinities and history its connections made. A stopped router keeps its
// stopped state.
void take_route_selection(RouteSelectionRouter& router, RouteSelectionSetup setup);

}  // namespace quorvan::v1_data_plane::routing
