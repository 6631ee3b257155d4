/*
 * Builds a real route set through create_route_set and surrounds it with fakes that answer from
 * public fields and record what they are called with. A test sets the answer fields, drives the
 * route set, then reads the recorded fields back. RouteSetFixture wires the parts together, and
 * its helpers put groups and affinities straight into the route set's state. The helpers that
 * touch that state take the route set's lock themselves, so the tests call them outside the scope
 * of their own lock.
 */
#pragma once

// Small stand-ins for a route set's neighbours: a clock the test moves, routing settings whose
// answers the test sets, and exit sessions whose published status the test writes.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api_types/net_address.hpp"
#include "v1_data_plane/route_sets/route_set.hpp"

namespace quorvan::v1_data_plane::testing {

class ManualClock final : public RouteClock {
 public:
  RouteInstant now() const override { return now_; }
  std::optional<std::uint64_t> unix_seconds() const override { return unix_; }
  // Both clocks move together, but the Unix time gains only the whole seconds of each step: two
  // steps of 600 ms move now_ by 1.2 s and leave unix_ where it was. An empty unix_ stays empty.
  void advance(RouteDuration by) {
    now_ += by;
    if (unix_) *unix_ += static_cast<std::uint64_t>(
                   std::chrono::duration_cast<std::chrono::seconds>(by).count());
  }
  // Starting 1000 hours past the epoch leaves room to subtract durations without reaching a
  // default RouteInstant.
  RouteInstant now_ = RouteInstant{} + std::chrono::hours(1000);
  std::optional<std::uint64_t> unix_ = 1'800'000'000;
};

// The arguments of one choose_route call, held by value so they can be checked after the caller's
// sets are gone. An empty `allowed` means a null pointer was passed, which differs from an empty
// set.
struct ChooseCall {
  std::set<std::string> ready;
  std::optional<std::set<std::string>> allowed;
  float factor = 0;
};

class FakeRouting final : public RouteRouting {
 public:
  bool region_allowed(std::string_view key) const override {
    return !excluded.contains(std::string(key));
  }
  bool is_automatic() const override { return automatic; }
  std::optional<std::string> default_exit_region() const override { return default_region; }
  std::optional<std::string> region_alias(std::string_view key) const override {
    auto it = aliases.find(std::string(key));
    if (it == aliases.end()) return std::nullopt;
    return it->second;
  }
  // Derived from the alias map, so adding a single alias also turns this answer to true.
  bool routes_by_exit_relay() const override { return !aliases.empty(); }
  bool needs_direct_probe(const api_types::IpAddress&, std::uint64_t) const override {
    return needs_probe;
  }
  std::optional<RouteChoice> choose_route(const api_types::IpAddress&,
                                          const std::set<std::string>& ready,
                                          const std::set<std::string>* allowed, RouteInstant,
                                          float factor) override {
    // The call is recorded before an answer is picked, so calls that get no choice are counted
    // too.
    calls.push_back({ready, allowed ? std::optional(*allowed) : std::nullopt, factor});
    // The restricted answer needs both a non-null `allowed` and a value set by the test; otherwise
    // the general answer is used. Neither is checked against `ready` or `allowed`, so the test
    // must pick keys that fit.
    if (allowed && restricted_answer) return restricted_answer;
    return answer;
  }
  RouteEstimate choice_for_region(const api_types::IpAddress&, std::string_view) const override {
    return estimate;
  }
  std::vector<std::string> choose_prepare_regions(const std::set<std::string>& existing,
                                                  std::size_t count, RouteInstant) override {
    prepare_counts.push_back(count);
    std::vector<std::string> out;
    // Keys are offered in the order the test listed them, skipping existing ones. With {fra, ams,
    // lon}, fra existing and a count of 1, fra is skipped, ams is taken and the loop stops at lon.
    // A count of 0 gives an empty list.
    for (const auto& key : prepare_answer) {
      if (out.size() == count) break;
      if (!existing.contains(key)) out.push_back(key);
    }
    return out;
  }
  bool may_prewarm_region(std::string_view key, RouteInstant) const override {
    return !no_prewarm.contains(std::string(key));
  }
  void block_region(std::string_view key, RouteInstant until) override {
    // A later block of the same key replaces the earlier instant. region_allowed reads only
    // `excluded`, so a block recorded here does not change its answer.
    blocked[std::string(key)] = until;
  }
  void unblock_region(std::string_view key) override { blocked.erase(std::string(key)); }
  void record_region_path_sample(std::string_view key, std::optional<double> rtt) override {
    path_samples.emplace_back(std::string(key), rtt);
  }
  void update_destination_evidence(const api_types::IpAddress&, std::string_view key, float ms,
                                   std::uint8_t, std::uint64_t) override {
    evidence.emplace_back(std::string(key), ms);
  }
  void record_direct_measurement(const api_types::IpAddress&, double rtt,
                                 std::uint64_t) override {
    measurements.push_back(rtt);
  }
  void prune_routing_evidence(std::uint64_t) override { ++prunes; }
  LocationStatus location_status() const override { return location; }
  EvidenceStore snapshot_evidence() const override { return evidence_store; }

  std::set<std::string> excluded;
  EvidenceStore evidence_store;
  bool automatic = true;
  std::optional<std::string> default_region;
  std::map<std::string, std::string> aliases;
  bool needs_probe = false;
  std::optional<RouteChoice> answer;
  std::optional<RouteChoice> restricted_answer;
  RouteEstimate estimate;
  std::vector<std::string> prepare_answer;
  std::set<std::string> no_prewarm;
  LocationStatus location{false, 0, "network-only"};

  std::vector<ChooseCall> calls;
  std::vector<std::size_t> prepare_counts;
  std::map<std::string, RouteInstant> blocked;
  std::vector<std::pair<std::string, std::optional<double>>> path_samples;
  std::vector<std::pair<std::string, float>> evidence;
  std::vector<double> measurements;
  int prunes = 0;
};

class FakeSession final : public ExitSession {
 public:
  explicit FakeSession(std::string text = "session-1") : text_(std::move(text)) {}
  std::string session_text() const override { return text_; }
  bool command_channel_closed() const override { return closed; }
  ExitSessionStatus snapshot_session_status() const override { return status; }
  std::vector<ExitObservation> drain_session_observations() override {
    // The exchange leaves an empty list behind, so each observation is handed out once.
    return std::exchange(observations, {});
  }
  bool try_send_preferences_changed(bool against) override {
    // A refused send leaves no trace in sent_flags, which lets tests tell it from a delivered one.
    if (queue_full) return false;
    sent_flags.push_back(against);
    return true;
  }
  void stop_tasks() override { ++stops; }
  void close_in_background() override { ++closes; }

  bool closed = false;
  bool queue_full = false;
  ExitSessionStatus status{"ready", 1, false, {}};
  std::vector<ExitObservation> observations;
  std::vector<bool> sent_flags;
  int stops = 0;
  int closes = 0;

 private:
  std::string text_;
};

class FakeIngress final : public IngressClient {
 public:
  IngressLinkCounters link_counters() const override { return counters; }
  void prepare_relay_connection(const PreparedConnectionTarget& target) override {
    prepared.push_back(target.name);
  }
  void shutdown_client_sessions() override { ++shutdowns; }
  IngressLinkCounters counters;
  std::vector<std::string> prepared;
  int shutdowns = 0;
};

// Records the request and drops the route set pointer. No result ever comes back from here, so a
// test that needs one must report it itself.
class FakeProber final : public DirectProber {
 public:
  void start_direct_probe(std::weak_ptr<RouteSet>, const api_types::IpAddress& destination,
                          RouteDuration limit) override {
    started.push_back(destination);
    last_limit = limit;
  }
  std::vector<api_types::IpAddress> started;
  RouteDuration last_limit{};
};

// The text must be a valid address, because the parse result is dereferenced without a check.
inline api_types::IpAddress ip(std::string_view text) { return *api_types::parse_ip_address(text); }

// IPv4 addresses numbered from 1, spread over many /24 prefixes.
inline api_types::IpAddress nth_ipv4(std::uint32_t n) {
  api_types::IpAddress address;
  address.octets[0] = 100;
  address.octets[1] = static_cast<std::uint8_t>(n >> 16);
  address.octets[2] = static_cast<std::uint8_t>(n >> 8);
  address.octets[3] = static_cast<std::uint8_t>(n);
  return address;
}

inline RouteChoice choice(std::string key, std::uint8_t reason = 7) {
  return RouteChoice{std::move(key), {}, reason};
}

struct RouteSetFixture {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  // Not owned: the object is handed to the route set through its config, so this pointer must not
  // be used once that owner has destroyed it.
  FakeRouting* routing = nullptr;
  std::shared_ptr<FakeIngress> ingress = std::make_shared<FakeIngress>();
  // Stays null unless the constructor is given with_prober, so tests without it run a route set
  // that has no direct prober.
  std::shared_ptr<FakeProber> prober;
  std::shared_ptr<RouteSet> route_set;

  explicit RouteSetFixture(RouteSetSettings settings = {},
                           AffinityMode mode = AffinityMode::per_destination,
                           bool with_prober = false) {
    auto owned = std::make_unique<FakeRouting>();
    // The raw pointer has to be taken before the move below, which leaves `owned` null.
    routing = owned.get();
    if (with_prober) prober = std::make_shared<FakeProber>();
    RouteSetConfig config;
    config.settings = settings;
    config.routing = std::move(owned);
    config.affinity_mode = mode;
    config.ingress_client = ingress;
    config.direct_prober = prober;
    config.clock = clock;
    route_set = create_route_set(std::move(config));
  }

  RouteInstant now() const { return clock->now(); }

  // Adds a ready group under `key` and returns its session.
  std::shared_ptr<FakeSession> ready_group(const std::string& key, bool start = false) {
    // The names follow from the key, and tests look groups up by them: "fra" gives session
    // "session-fra", group "group-fra" and route "fra-route".
    auto session = std::make_shared<FakeSession>("session-" + key);
    auto locked = route_set->lock();
    // The group is requested first so that an entry exists under the key; the at() below would
    // throw without one.
    request_exit_group(locked.state, key, std::nullopt, now(), GroupTrigger::destination, *clock);
    set_group_ready(locked.state, key, session, "group-" + key, key + "-route", now());
    locked->groups.at(key).start_group = start;
    return session;
  }

  void add_group(const std::string& key, GroupState state, GroupTrigger trigger) {
    auto locked = route_set->lock();
    request_exit_group(locked.state, key, std::nullopt, now(), trigger, *clock);
    // Overwrites the state the request just made, including its request ID, without going through
    // the transition functions. A GroupFailed placed here therefore does not call block_region on
    // the routing fake.
    locked->groups.at(key).state = std::move(state);
  }

  void bind(const api_types::IpAddress& address, const std::string& key) {
    // Writes the exact key only and replaces an earlier one. No group has to exist under `key`,
    // and no prefix or game-wide key is set. The lock lasts until the end of this statement.
    route_set->lock()->affinity.exact_keys[address] = key;
  }
};

}  // namespace quorvan::v1_data_plane::testing
