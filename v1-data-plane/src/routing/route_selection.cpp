/*
 * Picks an exit relay for a TCP endpoint or a UDP destination and remembers the choice, so later
 * traffic to the same address tends to stay put. choose_endpoint_exit is the core: TCP is answered
 * from endpoint history first, UDP from latency samples first, and both fall back on per-address
 * affinity and then on the routing index's estimate. Samples, outcome reports and retirements feed
 * back into the same state. The router functions hold router.lock while touching that state, and
 * where the plan's inputs_lock is needed too, it is taken first. create_route_selection checks a
 * plan against the lease before take_route_selection installs the result.
 */
#include "v1_data_plane/routing/route_selection.hpp"

#include <algorithm>
#include <cmath>
#include <shared_mutex>

#include "base/try.hpp"
#include "v1_data_plane/destination_policy.hpp"
#include "v1_data_plane/routing/exit_choice.hpp"

namespace quorvan::v1_data_plane::routing {

namespace {

// begin_destination_sample refuses an address while its sample is unexpired, so the life also sets
// how soon it can be sampled again. A sample too thin to settle the choice gets the short life and
// can be replaced sooner.
constexpr auto kShortSampleLife = std::chrono::seconds(12);
constexpr auto kLongSampleLife = std::chrono::seconds(90);

std::optional<std::string> affine_exit(const DestinationAffinity& table,
                                       const api_types::IpAddress& address) {
  auto match = lookup_destination_address(table, address);
  if (!match) return std::nullopt;
  return std::move(match->region_key);
}

// False only when the table refuses; a full table leaves a new address unassigned.
bool assign_within_capacity(DestinationAffinity& table, const api_types::IpAddress& address,
                            const std::string& exit) {
  // Capacity counts exact keys, and an address that already has a match still goes through to the
  // table. A new address on a full table reports success with nothing stored, so the caller uses
  // its exit now and the next lookup has to choose again.
  if (table.exact_keys.size() >= kMaxAffinityAssignments &&
      !lookup_destination_address(table, address)) {
    return true;
  }
  return remember_destination_affinity(table, address, exit, false);
}

void drop_exact_assignments_of(DestinationAffinity& table, std::string_view exit) {
  std::erase_if(table.exact_keys, [exit](const auto& entry) { return entry.second == exit; });
}

// Presence in the map is the whole test; the stored instant is not compared here. An entry
// therefore counts until clear_udp_exit_retirement erases it.
bool is_retired(const RouteSelectionState& state, std::string_view exit) {
  return state.retired_exits.contains(exit);
}

// The sample's pick for the address, when it decides anything.
std::optional<std::string> sample_decision(const RouteSelectionState& state,
                                           const api_types::IpAddress& address,
                                           RouteInstant now) {
  const auto sample = state.destination_samples.find(address);
  // The expiry instant itself already counts as expired, the same reading that
  // begin_destination_sample and record_destination_sample use.
  if (sample == state.destination_samples.end() || !(now < sample->second.expires_at)) {
    return std::nullopt;
  }
  std::vector<std::pair<std::string_view, float>> listed;
  for (const ExitEntry& entry : state.udp_index.inputs.exits) {
    const std::string& exit = entry.exit_id;
    if (is_retired(state, exit) || !exit_open_to_estimate(state.udp_index, exit, now)) continue;
    // An exit can be listed more than once in the inputs. Counting it twice would let one exit
    // satisfy the two-exit minimum below.
    if (std::any_of(listed.begin(), listed.end(), [&](const auto& l) { return l.first == exit; })) {
      continue;
    }
    const auto& results = sample->second.results;
    auto result = std::find_if(results.begin(), results.end(),
                               [&](const SampleResult& r) { return r.exit_relay_id == exit; });
    if (result != results.end()) listed.emplace_back(exit, static_cast<float>(result->latency_ms));
  }
  // With fewer than two measured exits there is nothing to compare, so the caller falls back on
  // affinity or the estimate.
  if (listed.size() < 2) return std::nullopt;
  auto best = listed.front();
  for (const auto& item : listed) {
    // Lowest latency wins, and equal latencies go to the smaller exit id, so the result does not
    // depend on the order of the inputs.
    if (total_less(item.second, best.second) ||
        (!total_less(best.second, item.second) && item.first < best.first)) {
      best = item;
    }
  }
  const auto affine = affine_exit(state.udp_affinity, address);
  if (!affine) return std::string(best.first);
  auto kept = std::find_if(listed.begin(), listed.end(),
                           [&](const auto& item) { return item.first == *affine; });
  // The exit in use has no usable result, so its latency cannot be compared. Deciding nothing lets
  // choose_udp_exit keep the existing assignment instead of moving the address on half the
  // evidence.
  if (kept == listed.end()) return std::nullopt;
  const float excess = kept->second - best.second;
  // The current exit is kept while its excess is within 6 percent of its own latency, or within 10
  // ms if that is larger. At 250 ms the limit is 15: a best of 236 keeps it (excess 14), a best of
  // 230 moves the address (excess 20). At 100 ms the limit is 10. This stops small differences
  // from bouncing an address between exits.
  const double limit = std::max(0.06 * static_cast<double>(kept->second), 10.0);
  return static_cast<double>(excess) <= limit ? *affine : std::string(best.first);
}

// Tries four sources in order: a decisive sample, the UDP assignment, the TCP assignment, then the
// index estimate. Reaching the last two means UDP knew nothing of the address, and in that case
// alone the choice may also seed the TCP table.
base::Result<std::string> choose_udp_exit(RouteSelectionState& state,
                                          const api_types::IpAddress& address, RouteInstant now) {
  std::optional<std::string> chosen = sample_decision(state, address, now);
  bool seeds_tcp = false;
  if (!chosen) chosen = affine_exit(state.udp_affinity, address);
  if (!chosen) {
    seeds_tcp = true;
    if (auto tcp = affine_exit(state.tcp_affinity, address); tcp && !is_retired(state, *tcp)) {
      chosen = std::move(tcp);
    } else {
      std::set<std::string> allowed;
      for (const ExitEntry& entry : state.udp_index.inputs.exits) {
        if (!is_retired(state, entry.exit_id)) allowed.insert(entry.exit_id);
      }
      auto choice = choose_exit_with_default_margin(state.udp_index, address, {}, &allowed, now);
      // The first attempt is limited to exits that are not retired. This second one passes no
      // allowed set, so retirement no longer filters the candidates and a flow is not refused
      // merely because the remaining exits are retired.
      if (!choice) choice = choose_exit_with_default_margin(state.udp_index, address, {}, nullptr, now);
      if (!choice) return base::fail("no eligible destination exit");
      chosen = std::move(choice->exit_id);
    }
  }
  // The two can differ only when a sample overruled the existing assignment, since the other
  // sources either return that assignment or run when there is none. The old exact key, stored in
  // normalized form, goes first; that also frees its slot, so a table at capacity can still take
  // the replacement.
  if (auto current = affine_exit(state.udp_affinity, address); current && *current != *chosen) {
    state.udp_affinity.exact_keys.erase(normalize_destination(address));
  }
  if (!assign_within_capacity(state.udp_affinity, address, *chosen)) {
    return base::fail("UDP destination affinity changed");
  }
  // TCP takes over the exit only if it has no assignment for the address and its own index
  // considers the exit open. The conditions short-circuit, so an error arises only when the TCP
  // table refuses, and an exit borrowed from the TCP table is not written back.
  if (seeds_tcp && !lookup_destination_address(state.tcp_affinity, address) &&
      exit_open_to_estimate(state.tcp_index, *chosen, now) &&
      !assign_within_capacity(state.tcp_affinity, address, *chosen)) {
    return base::fail("destination affinity changed");
  }
  return std::move(*chosen);
}

}  // namespace

DestinationAffinity new_destination_affinity(AffinityMode mode) {
  DestinationAffinity table;
  table.mode = mode;
  return table;
}

// Copies the plan's inputs and evidence under their locks, inputs_lock before the evidence lock,
// and builds the indexes after both are released. The returned state shares nothing with later
// changes to the plan's inputs.
RouteSelectionState route_selection_for_plan(const DestinationPlan& plan,
                                             std::shared_ptr<const RouteClock> clock) {
  RoutingInputs tcp_inputs;
  RoutingInputs udp_inputs;
  EvidenceStore evidence;
  {
    std::shared_lock guard(plan.inputs_lock);
    tcp_inputs = plan.inputs.tcp_inputs;
    udp_inputs = plan.inputs.udp_inputs;
    // A plan made without evidence starts from none.
    if (plan.evidence) {
      std::lock_guard evidence_guard(plan.evidence->lock);
      evidence = plan.evidence->store;
    }
  }
  RouteSelectionState state;
  // The TCP index has to be built first, from copies, because the next line moves the TCP inputs
  // and the evidence away. The UDP index starts from the TCP inputs and is then switched to its
  // own by an update.
  state.tcp_index = build_routing_index(tcp_inputs, {}, evidence, clock);
  state.udp_index = build_routing_index(std::move(tcp_inputs), {}, std::move(evidence), clock);
  update_routing_inputs(state.udp_index, std::move(udp_inputs), {});
  state.tcp_affinity = new_destination_affinity(AffinityMode::per_destination);
  state.udp_affinity = new_destination_affinity(AffinityMode::per_destination);
  return state;
}

// Expects the caller to hold whatever lock guards the state. A zero in either half of the key, a
// stopped state or an unroutable destination is refused before anything is looked up or stored.
base::Result<std::string> choose_endpoint_exit(RouteSelectionState& state, std::uint8_t protocol,
                                               EndpointKey key,
                                               const api_types::SocketAddress& destination,
                                               bool plan_fresh, RouteInstant now) {
  if (key.first == 0 || key.second == 0 || state.stopped ||
      !check_routable_destination(destination)) {
    return base::fail("destination owner stopped/invalid");
  }
  const bool tcp = protocol == kProtocolTcp;
  if (tcp) {
    // A known endpoint is answered before the freshness check, so an existing connection keeps its
    // exit even when the plan has gone stale. The same key with another destination is an error,
    // not a new choice.
    if (auto known = state.endpoint_history.find(key); known != state.endpoint_history.end()) {
      if (known->second.destination == destination) return known->second.exit_relay_id;
      return base::fail("TCP endpoint destination changed");
    }
    // Checked before an exit is chosen, so a full history refuses the endpoint without leaving an
    // affinity assignment behind.
    if (state.endpoint_history.size() >= kMaxEndpointHistory) {
      return base::fail("destination endpoint history capacity");
    }
  }
  // UDP keeps no endpoint history, so this applies to UDP on every call, while for TCP it concerns
  // endpoints not yet recorded.
  if (!plan_fresh) return base::fail("destination plan stale; new endpoint refused");
  const api_types::IpAddress& address = destination.ip;
  if (protocol == kProtocolUdp) return choose_udp_exit(state, address, now);

  std::string chosen;
  if (auto affine = affine_exit(state.tcp_affinity, address)) {
    chosen = std::move(*affine);
  } else {
    auto choice = choose_exit_with_default_margin(state.tcp_index, address, {}, nullptr, now);
    if (!choice) return base::fail("no eligible destination exit");
    chosen = std::move(choice->exit_id);
  }
  if (!assign_within_capacity(state.tcp_affinity, address, chosen)) {
    return base::fail("destination affinity changed");
  }
  // The history is written last, after the affinity table has accepted the exit, so a failed
  // choice leaves no record. The lookup above found no such key, so emplace does insert. Protocols
  // other than TCP and UDP share this path but are not recorded.
  if (tcp) state.endpoint_history.emplace(key, EndpointRecord{destination, chosen});
  return chosen;
}

// Records an exit that UDP traffic is using without choosing one. A retired exit is skipped with
// success, because noting it would bring back assignments that retire_udp_exit dropped. TCP is
// seeded under the same conditions as in choose_udp_exit: no assignment yet and the exit open in
// the TCP index.
base::Status note_udp_destination_exit(RouteSelectionState& state,
                                       const api_types::SocketAddress& destination,
                                       std::string_view exit_relay_id, RouteInstant now) {
  if (state.stopped || !check_routable_destination(destination)) {
    return base::fail("destination owner stopped/invalid");
  }
  if (is_retired(state, exit_relay_id)) return {};
  const std::string exit(exit_relay_id);
  (void)assign_within_capacity(state.udp_affinity, destination.ip, exit);  // a refusal is ignored
  if (!lookup_destination_address(state.tcp_affinity, destination.ip) &&
      exit_open_to_estimate(state.tcp_index, exit, now)) {
    (void)assign_within_capacity(state.tcp_affinity, destination.ip, exit);
  }
  return {};
}

namespace {

// Under the plan's read lock and the router's lock.
base::Result<std::string> choose_router_exit_locked(RouteSelectionRouter& router,
                                                    std::uint8_t protocol, EndpointKey key,
                                                    const api_types::SocketAddress& remote,
                                                    bool allow_new) {
  const auto& clock = router.clock ? router.clock : system_route_clock();
  RouteSelectionState& state = router.state;
  // Both indexes are refreshed from the plan on every choice, which is why the caller must hold
  // the plan's read lock as well as the router's lock.
  update_routing_inputs(state.tcp_index, router.plan->inputs.tcp_inputs, {});
  update_routing_inputs(state.udp_index, router.plan->inputs.udp_inputs, {});
  const RouteInstant now = clock->now();
  // With allow_new false the plan counts as stale whatever its age. Known TCP endpoints are then
  // still answered, and new endpoints are refused. An age of exactly kPlanFreshness still counts
  // as fresh.
  const bool fresh =
      allow_new && elapsed_since(router.plan->inputs.received_at, now) <= kPlanFreshness;
  return choose_endpoint_exit(state, protocol, key, remote, fresh, now);
}

}  // namespace

base::Result<std::string> choose_router_exit(RouteSelectionRouter& router, std::uint8_t protocol,
                                             EndpointKey key,
                                             const api_types::SocketAddress& remote,
                                             bool allow_new) {
  std::shared_lock plan_guard(router.plan->inputs_lock);
  std::lock_guard router_guard(router.lock);
  return choose_router_exit_locked(router, protocol, key, remote, allow_new);
}

void set_candidate_identity(RouteSelectionRouter& router, const CandidateIdentity& identity) {
  std::lock_guard guard(router.lock);
  router.identity = identity;
}

base::Result<DestinationTarget> choose_tcp_target(RouteSelectionRouter& router,
                                                  const CandidateIdentity& candidate,
                                                  EndpointKey key,
                                                  const api_types::SocketAddress& remote) {
  {
    // This guard ends with its block, because the plan lock below has to be taken before the
    // router lock. Holding the router lock across that step would reverse the order used by
    // choose_router_exit and could deadlock.
    std::lock_guard guard(router.lock);
    if (router.identity != candidate) {
      return base::fail("candidate does not belong to live game router");
    }
  }
  std::shared_lock plan_guard(router.plan->inputs_lock);
  std::lock_guard router_guard(router.lock);
  auto exit = choose_router_exit_locked(router, kProtocolTcp, key, remote, true);
  QUORVAN_TRY(exit);
  const auto target = router.plan->targets.find(*exit);
  if (target == router.plan->targets.end()) return base::fail("no eligible destination exit");
  // The target is copied so that the router's own native value can be set without altering the
  // shared plan, and so that the result outlives the locks.
  DestinationTarget copy = target->second;
  copy.native = router.native;
  return copy;
}

// Frees a history slot and lets the key be used again for another destination. The address keeps
// its affinity, so a new connection there tends to reuse the exit. An unknown key is ignored.
void forget_tcp_endpoint(RouteSelectionRouter& router, EndpointKey key) {
  std::lock_guard guard(router.lock);
  router.state.endpoint_history.erase(key);
}

// Takes an exit out of UDP use: it is entered as retired, closed in the UDP index for
// kExitRetirement, stripped of its measured latency and removed from the exact assignments, so the
// affected addresses choose again. TCP state is left alone, and an exit the plan does not know is
// ignored.
void retire_udp_exit(RouteSelectionRouter& router, std::string_view exit_relay_id) {
  if (!router.plan->targets.contains(exit_relay_id)) return;
  const auto& clock = router.clock ? router.clock : system_route_clock();
  std::lock_guard guard(router.lock);
  RouteSelectionState& state = router.state;
  const RouteInstant until = clock->now() + kExitRetirement;
  // Retiring an exit again restarts the period from now instead of keeping the earlier end.
  if (auto found = state.retired_exits.find(exit_relay_id); found != state.retired_exits.end()) {
    found->second = until;
  } else {
    state.retired_exits.emplace(std::string(exit_relay_id), until);
  }
  mark_exit_unavailable_until(state.udp_index, exit_relay_id, until);
  set_measured_client_to_exit(state.udp_index, exit_relay_id, false, 0);
  drop_exact_assignments_of(state.udp_affinity, exit_relay_id);
}

// Undoes the retirement entry and the index mark, but does not restore the assignments or the
// measured latency that retire_udp_exit removed; those come back through new choices and sample
// sessions.
void clear_udp_exit_retirement(RouteSelectionRouter& router, std::string_view exit_relay_id) {
  if (!router.plan->targets.contains(exit_relay_id)) return;
  std::lock_guard guard(router.lock);
  if (auto found = router.state.retired_exits.find(exit_relay_id);
      found != router.state.retired_exits.end()) {
    router.state.retired_exits.erase(found);
  }
  clear_exit_unavailable(router.state.udp_index, exit_relay_id);
}

bool is_udp_exit_retired(RouteSelectionRouter& router, std::string_view exit_relay_id) {
  std::lock_guard guard(router.lock);
  return is_retired(router.state, exit_relay_id);
}

// One success reopens the exit for TCP at once. One failure closes it for kExitRetirement and
// drops its exact TCP assignments, while recorded endpoints keep their exit because the history is
// not touched. Nothing is added to retired_exits, so the mark does not retire the exit for UDP.
void report_tcp_exit_outcome(RouteSelectionRouter& router, std::string_view exit_relay_id,
                             bool succeeded) {
  if (!router.plan->targets.contains(exit_relay_id)) return;
  const auto& clock = router.clock ? router.clock : system_route_clock();
  std::lock_guard guard(router.lock);
  RouteSelectionState& state = router.state;
  if (succeeded) {
    clear_exit_unavailable(state.tcp_index, exit_relay_id);
    return;
  }
  mark_exit_unavailable_until(state.tcp_index, exit_relay_id, clock->now() + kExitRetirement);
  drop_exact_assignments_of(state.tcp_affinity, exit_relay_id);
}

// Returns the exits worth probing for an address, or nothing when it should not be sampled now.
// Nothing is stored here: the address counts as sampled once record_destination_sample has run.
std::optional<std::set<SampleCandidate>> begin_destination_sample(
    RouteSelectionRouter& router, const api_types::IpAddress& destination) {
  const auto& clock = router.clock ? router.clock : system_route_clock();
  std::shared_lock plan_guard(router.plan->inputs_lock);
  std::lock_guard guard(router.lock);
  const RouteSelectionState& state = router.state;
  if (state.stopped || destination.v6) return std::nullopt;
  const RouteInstant now = clock->now();
  if (auto sample = state.destination_samples.find(destination);
      sample != state.destination_samples.end() && now < sample->second.expires_at) {
    return std::nullopt;
  }
  // Expired samples stay in the map until record_destination_sample sweeps them, so the unexpired
  // ones are counted instead of using the map's size.
  const auto unexpired = std::count_if(
      state.destination_samples.begin(), state.destination_samples.end(),
      [now](const auto& entry) { return now < entry.second.expires_at; });
  if (static_cast<std::size_t>(unexpired) >= kMaxDestinationSamples) return std::nullopt;
  std::set<SampleCandidate> candidates;
  for (const ExitEntry& entry : router.plan->inputs.udp_inputs.exits) {
    const auto target = router.plan->targets.find(entry.exit_id);
    // An exit can be probed only if the plan has a target for it with a UDP route. At least two
    // must remain, since sample_decision ignores a comparison of fewer.
    if (target == router.plan->targets.end() || !target->second.udp_route_id) continue;
    candidates.insert(SampleCandidate{entry.exit_id, target->second.ingress.ip});
  }
  if (candidates.size() < 2) return std::nullopt;
  return candidates;
}

void record_destination_sample(RouteSelectionRouter& router,
                               const api_types::IpAddress& destination,
                               std::vector<SampleResult> results) {
  const auto& clock = router.clock ? router.clock : system_route_clock();
  std::lock_guard guard(router.lock);
  RouteSelectionState& state = router.state;
  const RouteInstant now = clock->now();
  // The sweep comes before the capacity test so that expired samples do not take up room. If the
  // map is still full, the new results are dropped.
  std::erase_if(state.destination_samples,
                [now](const auto& entry) { return !(now < entry.second.expires_at); });
  if (state.destination_samples.size() >= kMaxDestinationSamples) return;
  std::set<std::string_view> exits;
  for (const SampleResult& result : results) exits.insert(result.exit_relay_id);
  const auto affine = affine_exit(state.udp_affinity, destination);
  // The long life needs results for two distinct exits and, if the address is assigned, for its
  // current exit too. Results for exits a and b while the address sits on c cannot move it in
  // sample_decision, so they last 12 seconds instead of 90.
  const bool long_life = exits.size() >= 2 && (!affine || exits.contains(*affine));
  state.destination_samples.insert_or_assign(
      destination, DestinationSample{std::move(results),
                                     now + (long_life ? kLongSampleLife : kShortSampleLife)});
}

// Feeds what a sample session measured into both indexes and the plan's shared evidence. The
// session must belong to this plan's game and its relay path must end at the named exit; otherwise
// its timings would be credited to the wrong exit.
base::Status record_sample_session(RouteSelectionRouter& router, std::string_view exit_relay_id,
                                   std::string_view session_slug,
                                   const std::vector<std::string>& relay_path,
                                   ExitSession& session) {
  if (session_slug != router.plan->slug || !router.plan->targets.contains(exit_relay_id) ||
      relay_path.empty() || relay_path.back() != exit_relay_id) {
    return base::fail("sample session game/exit mismatch");
  }
  const auto& clock = router.clock ? router.clock : system_route_clock();
  std::lock_guard guard(router.lock);
  RouteSelectionState& state = router.state;
  if (state.stopped) return base::fail("router stopped");
  const auto unix_now = clock->unix_seconds();
  // Evidence is stamped with wall-clock time. Without it the call succeeds but leaves the
  // session's observations undrained.
  if (!unix_now) return {};
  for (const ExitObservation& observation : session.drain_session_observations()) {
    // Observations time the game's own replies through the exit.
    update_destination_evidence(state.tcp_index, observation.destination, exit_relay_id,
                                observation.exit_leg_ms, false, *unix_now);
    update_destination_evidence(state.udp_index, observation.destination, exit_relay_id,
                                observation.exit_leg_ms, false, *unix_now);
  }
  const ExitSessionStatus status = session.snapshot_session_status();
  std::optional<double> measured;
  // The first primary path that ends at this exit supplies the round-trip time. If there is none,
  // the call below clears the earlier measurement, so a stale value does not linger.
  for (const ExitPathStatus& path : status.paths) {
    if (path.role != "primary" || path.relay_ids.empty() || path.relay_ids.back() != exit_relay_id) {
      continue;
    }
    measured = path.rtt_ms;
    break;
  }
  set_measured_client_to_exit(state.udp_index, exit_relay_id, measured.has_value(),
                              measured.value_or(0));
  prune_routing_evidence(state.tcp_index.evidence, *unix_now);
  prune_routing_evidence(state.udp_index.evidence, *unix_now);
  std::lock_guard evidence_guard(router.plan->evidence->lock);
  router.plan->evidence->store = state.tcp_index.evidence;
  return {};
}

// Builds the starting state only after the lease proves live, its default exit appears in the
// plan, and the plan's targets all match what was published. A failed check returns before any
// state is built.
base::Result<RouteSelectionSetup> create_route_selection(const DestinationPlan& plan,
                                                         const NativePublication& lease,
                                                         std::shared_ptr<const RouteClock> clock) {
  if (auto live = lease.check_live(); !live) return base::fail(live.error());
  const auto default_exit = lease.default_physical_exit();
  if (std::none_of(plan.targets.begin(), plan.targets.end(), [&](const auto& entry) {
        return entry.second.physical_exit_id == default_exit;
      })) {
    return base::fail("native default absent from plan");
  }
  const auto published = lease.published_records();
  // A lease without a published list is compared against its single record instead, so this value
  // is fetched just for that case and left empty otherwise.
  const auto single = published.empty() ? lease.single_record() : std::vector<std::uint8_t>{};
  for (const auto& [exit, target] : plan.targets) {  // ascending exit relay id
    if (target.ingress.ip.v6 != lease.listener_is_v6() ||
        target.compartment != lease.compartment()) {
      return base::fail("target family/compartment mismatch");
    }
    const auto record = lease.target_record(target);
    const bool found = published.empty()
                           ? record == single
                           : std::find(published.begin(), published.end(), record) !=
                                 published.end();
    if (!found) return base::fail("target absent from actual native publication");
  }
  RouteSelectionSetup setup;
  setup.state = route_selection_for_plan(plan, std::move(clock));
  auto identity = lease.router_identity();
  QUORVAN_TRY(identity);
  setup.identity = *identity;
  return setup;
}

void take_route_selection(RouteSelectionRouter& router, RouteSelectionSetup setup) {
  std::lock_guard guard(router.lock);
  // State is installed once. Later calls replace just the identity, so assignments, endpoint
  // history and samples gathered since the first setup survive, and a stopped router is not
  // revived by a fresh state.
  if (!router.set_up && !router.state.stopped) router.state = std::move(setup.state);
  router.set_up = true;
  router.identity = setup.identity;
}

}  // namespace quorvan::v1_data_plane::routing
