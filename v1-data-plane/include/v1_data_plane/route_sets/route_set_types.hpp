#pragma once

// The values a route set is made of and hands out: addresses and their prefixes, the clock it
// reads, its timing policy and settings, route choices, and the two neighbours it only talks to
// through small interfaces (the exit session of a ready group and the routing settings).

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api_types/net_address.hpp"
#include "v1_data_plane/routing/routing_evidence.hpp"

namespace quorvan::v1_data_plane {

using RouteInstant = std::chrono::steady_clock::time_point;
using RouteDuration = std::chrono::nanoseconds;

// Later minus earlier, never below zero.
RouteDuration elapsed_since(RouteInstant earlier, RouteInstant later);
// Whole seconds × 1000 plus nanoseconds / 1,000,000.
std::uint64_t whole_milliseconds(RouteDuration duration);

// Both clocks are read through this so that every decision can be replayed at chosen instants.
class RouteClock {
 public:
  virtual ~RouteClock() = default;
  virtual RouteInstant now() const = 0;
  // Whole seconds since 1970, or none when the clock reads earlier.
  virtual std::optional<std::uint64_t> unix_seconds() const = 0;
};
std::shared_ptr<const RouteClock> system_route_clock();

// ::ffff:a.b.c.d becomes a.b.c.d; every other address is returned unchanged.
api_types::IpAddress normalize_destination(const api_types::IpAddress& address);
// The first three octets of IPv4 or the first six bytes of IPv6, the rest zero.
api_types::IpAddress destination_prefix(const api_types::IpAddress& address);

struct IpAddressHash {
  std::size_t operator()(const api_types::IpAddress& address) const noexcept;
};

// The shared data-plane timing policy (also configures the relay client).
struct DataPlanePolicy {
  double max_failure_ratio = 0.5;
  std::uint64_t health_window = 20;
  double switch_margin_ms = 10.0;
  double switch_margin_ratio = 0.06;
  double switch_jitter_factor = 2.0;
  std::uint64_t switch_min_samples = 10;
  RouteDuration probe_interval = std::chrono::seconds(1);
  RouteDuration probe_timeout = std::chrono::seconds(2);
  RouteDuration max_sample_age = std::chrono::milliseconds(3500);
  RouteDuration switch_sustain = std::chrono::seconds(20);
  RouteDuration switch_cooldown = std::chrono::seconds(60);
  RouteDuration backoff_base = std::chrono::seconds(2);
  RouteDuration backoff_cap = std::chrono::seconds(30);
  RouteDuration replacement_backoff_base = std::chrono::seconds(1);
  RouteDuration replacement_backoff_cap = std::chrono::seconds(2);
  RouteDuration standby_hold = std::chrono::seconds(3);
  RouteDuration answer_timeout = std::chrono::seconds(20);
  RouteDuration replacement_answer_timeout = std::chrono::seconds(10);
  RouteDuration relay_first = std::chrono::seconds(15);
  RouteDuration relay_second = std::chrono::seconds(120);
  RouteDuration relay_third = std::chrono::seconds(45);
};

struct RouteSetSettings {
  std::optional<std::string> route_set_id;
  RouteDuration group_offer_timeout = std::chrono::seconds(3);
  RouteDuration failed_group_block = std::chrono::seconds(60);
  RouteDuration direct_probe_time_limit = std::chrono::milliseconds(120);
  RouteDuration group_idle_limit = std::chrono::seconds(300);
  RouteDuration destination_idle_limit = std::chrono::seconds(300);
  RouteDuration prepare_hold = std::chrono::seconds(900);
  std::uint64_t max_exit_groups = 5;
  std::uint64_t prewarm_limit = 3;
  std::uint64_t prewarm_groups = 5;
  bool direct_probes = false;
};

// Why a destination was placed where it was; the numbers are those the route set stores and
// branches on (0 means the destination's own earlier assignment).
enum class RouteReason : std::uint8_t {
  affinity = 0,
  pinned = 1,
  related_destination = 2,
  game_wide = 3,
  evidence = 4,
  default_exit = 5,
  fallback = 6,
  best_estimate = 7,
  unmeasured = 8,
  destination_location = 9,
  network_bounded_location = 10,
};
// The status word of a reason number; numbers above 10 have none (empty text).
std::string_view route_reason_word(std::uint8_t reason);

// The estimate part of a choice, as the routing settings compute it.
struct RouteEstimate {
  std::optional<std::uint32_t> low_ms;
  std::optional<std::uint32_t> high_ms;
  std::string basis;
  std::string confidence;
  friend bool operator==(const RouteEstimate&, const RouteEstimate&) = default;
};

struct RouteChoice {
  std::string region_key;
  RouteEstimate estimate;
  std::uint8_t reason = 0;
  friend bool operator==(const RouteChoice&, const RouteChoice&) = default;
};

// What a relay client session publishes about itself.
struct ExitPathStatus {
  std::string role;  // "primary" for the primary path
  std::optional<double> rtt_ms;
  std::vector<std::string> relay_ids;  // ingress first, exit last
};

struct ExitSessionStatus {
  std::string state;  // "lost" and "stopped" mark a session that is gone
  std::uint64_t generation = 0;
  bool ended = false;
  std::vector<ExitPathStatus> paths;
};

struct ExitObservation {
  float exit_leg_ms = 0;
  api_types::IpAddress destination;
  std::uint8_t kind = 0;
};

// The ready exit session of a group, owned by the relay client. The route set never waits on
// it: every call returns at once.
class ExitSession {
 public:
  virtual ~ExitSession() = default;
  virtual std::string session_text() const = 0;
  virtual bool command_channel_closed() const = 0;
  virtual ExitSessionStatus snapshot_session_status() const = 0;
  virtual std::vector<ExitObservation> drain_session_observations() = 0;
  // Queues "routing preferences changed" only if a command slot is free right now.
  virtual bool try_send_preferences_changed(bool against_preferences) = 0;
  // Ends the session's tasks once its group no longer holds it.
  virtual void stop_tasks() = 0;
  // Starts closing the session in the background; never waits.
  virtual void close_in_background() = 0;
};
using ExitSessionHandle = std::shared_ptr<ExitSession>;

struct IngressLinkCounters {
  std::uint64_t opened = 0;
  std::uint64_t used = 0;
  std::uint64_t expired = 0;
};

// A relay connection the relay client may open ahead of an offer.
struct PreparedConnectionTarget {
  std::string name;
  api_types::SocketAddress ingress;
  std::string tls_name;
};

// The route set's share of its relay client.
class IngressClient {
 public:
  virtual ~IngressClient() = default;
  virtual IngressLinkCounters link_counters() const = 0;
  virtual void prepare_relay_connection(const PreparedConnectionTarget& target) = 0;
  virtual void shutdown_client_sessions() = 0;
};

struct LocationStatus {
  bool index_present = false;
  std::uint64_t release = 0;  // Unix seconds
  std::string stored_text;
};

// The routing settings and index of a game: the exit candidates, regions, preferences and
// evidence behind every route choice. The route set calls it under its own lock only.
class RouteRouting {
 public:
  virtual ~RouteRouting() = default;
  virtual bool region_allowed(std::string_view region_key) const = 0;
  virtual bool is_automatic() const = 0;
  virtual std::optional<std::string> default_exit_region() const = 0;
  // Exit relay id to exit region id; groups are keyed by exit relay while it is not empty.
  virtual std::optional<std::string> region_alias(std::string_view region_key) const = 0;
  virtual bool routes_by_exit_relay() const = 0;
  virtual bool needs_direct_probe(const api_types::IpAddress& destination,
                                  std::uint64_t unix_seconds) const = 0;
  // `allowed` null means no restriction.
  virtual std::optional<RouteChoice> choose_route(const api_types::IpAddress& destination,
                                                  const std::set<std::string>& ready_keys,
                                                  const std::set<std::string>* allowed,
                                                  RouteInstant now, float factor) = 0;
  virtual RouteEstimate choice_for_region(const api_types::IpAddress& destination,
                                          std::string_view region_key) const = 0;
  virtual std::vector<std::string> choose_prepare_regions(const std::set<std::string>& existing,
                                                          std::size_t count,
                                                          RouteInstant now) = 0;
  virtual bool may_prewarm_region(std::string_view region_key, RouteInstant now) const = 0;
  virtual void block_region(std::string_view region_key, RouteInstant until) = 0;
  virtual void unblock_region(std::string_view region_key) = 0;
  virtual void record_region_path_sample(std::string_view region_key,
                                         std::optional<double> rtt_ms) = 0;
  virtual void update_destination_evidence(const api_types::IpAddress& destination,
                                           std::string_view region_key, float exit_leg_ms,
                                           std::uint8_t kind, std::uint64_t unix_seconds) = 0;
  virtual void record_direct_measurement(const api_types::IpAddress& destination, double rtt_ms,
                                         std::uint64_t unix_seconds) = 0;
  virtual void prune_routing_evidence(std::uint64_t unix_seconds) = 0;
  virtual LocationStatus location_status() const = 0;
  // A deep copy of the routing evidence (what the route task saves).
  virtual EvidenceStore snapshot_evidence() const = 0;
};

// Runs a direct probe of one destination in the background and reports through
// `finish_direct_probe`; starting it never waits.
class RouteSet;
class DirectProber {
 public:
  virtual ~DirectProber() = default;
  virtual void start_direct_probe(std::weak_ptr<RouteSet> route_set,
                                  const api_types::IpAddress& destination,
                                  RouteDuration time_limit) = 0;
};

}  // namespace quorvan::v1_data_plane
