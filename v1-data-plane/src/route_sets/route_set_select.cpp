// Which exit group carries a destination: affinity first, then a pending choice, a direct
// probe, the route choice within the group budget, and the reclaim of an idle group.

#include <algorithm>
#include <cmath>
#include <map>
#include <string_view>

#include "v1_data_plane/route_sets/route_set.hpp"

namespace quorvan::v1_data_plane {

// Two limits apply: at most limit probes within the sliding window, and one probe per destination
// prefix. Nothing here removes a prefix, so a second address under a probed prefix is refused even
// after the window has passed, and so is any new prefix once 1024 are recorded. A refusal spends
// nothing.
bool admit_direct_probe(DirectProbeBudget& budget, const api_types::IpAddress& address,
                        RouteInstant now) {
  std::erase_if(budget.recent,
                [&](RouteInstant at) { return elapsed_since(at, now) >= budget.window; });
  auto prefix = destination_prefix(address);
  if (budget.recent.size() >= budget.limit || budget.prefixes.size() > 1023 ||
      budget.prefixes.contains(prefix)) {
    return false;
  }
  budget.recent.push_back(now);
  budget.prefixes.insert(prefix);
  return true;
}

namespace {

// Each decision adds to exactly one counter; reasons without a case, such as the 2 that
// by_affinity passes, count as default.
void count_decision(RouteSetCounters& counters, std::uint8_t reason) {
  switch (reason) {
    case 4:
    case 7:
      counters.decisions_by_evidence += 1;
      break;
    case 6:
      counters.decisions_by_fallback += 1;
      break;
    case 8:
      counters.decisions_unmeasured += 1;
      break;
    case 9:
      counters.decisions_by_location += 1;
      break;
    case 10:
      counters.decisions_by_bounded_location += 1;
      break;
    default:
      counters.decisions_by_default += 1;
      break;
  }
}

// The first argument refers to one field of the same counters, so a refusal shows both under its
// own cause and in the total.
GroupSelection refuse(std::uint64_t& reason_counter, RouteSetCounters& counters,
                      const char* text) {
  reason_counter += 1;
  counters.refused_flows += 1;
  return GroupRefused{text};
}

std::optional<std::string> exit_id_for(const RouteSetState& state, const std::string& key) {
  auto it = state.exit_for_region.find(key);
  if (it == state.exit_for_region.end()) return std::nullopt;
  return it->second;
}

}  // namespace

// Binds a destination to the chosen group and returns the assignment, or a hold if the group is
// not ready or the affinity cannot be recorded. The pending choice is erased before either check,
// so a hold from here leaves the destination to be chosen afresh.
GroupSelection attach_destination(RouteSetState& state, const api_types::IpAddress& destination,
                                  const RouteChoice& choice, RouteInstant now) {
  auto address = normalize_destination(destination);
  state.destination_choices.erase(address);
  state.destination_attached_at[address] = now;
  // The first process seen for an address is kept; later attachments under another selected
  // process do not replace it.
  if (state.selected_process && !state.destination_processes.contains(address)) {
    state.destination_processes.emplace(address, *state.selected_process);
  }
  auto it = state.groups.find(choice.region_key);
  if (it == state.groups.end() || !it->second.ready()) return GroupHold{};
  auto& group = it->second;
  group.last_used = now;
  ExitAssignment assignment{choice.region_key, std::get<GroupReady>(group.state).session,
                            group.serial};
  // An address may already be covered by a neighbour's prefix entry. Only when that entry names a
  // region no longer allowed is the new key recorded as overriding it.
  auto existing = lookup_destination_address(state.affinity, address);
  bool overriding = existing && existing->kind == AffinityKind::prefix &&
                    !state.routing->region_allowed(existing->region_key);
  if (!remember_destination_affinity(state.affinity, address, choice.region_key, overriding)) {
    return GroupHold{};
  }
  // Counted only after the affinity has been stored, so held attempts do not inflate the decision
  // counters.
  count_decision(state.counters, choice.reason);
  if (state.affinity_choices.size() <= 4095) state.affinity_choices[address] = choice;
  // An address keeps its first ordinal on every later attachment. Once the limit is reached new
  // addresses get none, and the status shows 0xFFFFFFFF for them.
  if (!state.destination_ordinals.contains(address) &&
      state.destination_ordinals.size() < kTrackedDestinationLimit) {
    state.next_destination_ordinal += 1;
    state.destination_ordinals.emplace(address, state.next_destination_ordinal);
  }
  return assignment;
}

// Finds the exact affinities that may be retired. Liveness is judged by prefix: if one address was
// seen recently, its neighbours under the same prefix stay as well, even if silent for longer than
// the limit.
AddressSet collect_idle_destinations(const RouteSetState& state, RouteInstant now,
                                     RouteDuration limit) {
  if (state.tracking_limit || state.affinity.mode == AffinityMode::game_wide) return {};
  AddressSet live_prefixes;
  // Peers of a flow still in the table are live whatever their age.
  for (const auto& [id, flow] : state.flows) {
    for (const auto& [peer, seen] : flow.peers) {
      live_prefixes.insert(destination_prefix(peer_address(peer)));
    }
  }
  for (const auto& [address, seen] : state.tracked_destinations) {
    if (elapsed_since(seen, now) < limit) live_prefixes.insert(destination_prefix(address));
  }
  // A fresh attachment counts as activity, so a destination is not retired before its first
  // traffic has had time to arrive.
  for (const auto& [address, attached] : state.destination_attached_at) {
    if (elapsed_since(attached, now) < limit) live_prefixes.insert(destination_prefix(address));
  }
  AddressSet idle;
  for (const auto& [address, key] : state.affinity.exact_keys) {
    if (!live_prefixes.contains(destination_prefix(address))) idle.insert(address);
  }
  return idle;
}

// The list is oldest first and is trimmed from the front: with three records over the limit, the
// first three go. Flow counts are zeroed because a retired destination carries no flows.
void archive_retired_destinations(RouteSetState& state,
                                  std::vector<api_types::V1DestinationStatus> records) {
  auto& list = state.retired_destinations_list;
  for (auto& record : records) {
    record.tcp_flows = 0;
    record.udp_flows = 0;
    list.push_back(std::move(record));
  }
  if (list.size() > kRetiredDestinationLimit) {
    list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(kRetiredDestinationLimit));
  }
}

namespace {

// The work of choosing a group for one address at one instant. It holds references into the locked
// state, so it must not outlive the lock; changed collects whether watchers need to be told
// afterwards.
struct Selection {
  RouteSet& route_set;
  RouteSetState& state;
  const api_types::IpAddress& address;
  RouteInstant now;
  bool changed = false;

  // Null when the address was never recorded, which happens once the first-contact table is full,
  // so callers must test it.
  FirstContact* contact() {
    auto it = state.first_contacts.find(address);
    return it == state.first_contacts.end() ? nullptr : &it->second;
  }

  void request(const std::string& key, GroupTrigger trigger) {
    request_exit_group(state, key, exit_id_for(state, key), now, trigger, *route_set.clock);
    changed = true;
  }

  // The groups as a new choice sees them: which are ready, which count against the cap (and
  // whether it is reached), and the idle ready group that may give way to a new one.
  struct Standing {
    std::set<std::string> ready_keys;
    std::set<std::string> counted_keys;
    std::set<std::string> allowed;
    // Points at a key inside state.groups and is valid only while that group remains in the map.
    const std::string* reclaimable = nullptr;
    bool reclaim = false;
    bool at_cap = false;
    // Passed on to choose_route; standing() raises it from 2 towards 12 as the budget fills.
    float factor = 2.0f;
  };

  // Cleared when a destination's earlier choice lost its group: it is then a fallback.
  bool first_assignment = true;

  GroupSelection by_affinity(const AffinityMatch& match);
  void note_first_contact();
  std::optional<GroupSelection> by_pending_choice();
  bool start_direct_probe();
  Standing standing() const;
  bool held_at_cap(const Standing& standing, const RouteChoice& choice);
  void reclaim_group(const std::string& key);
  void note_first_decision(const ExitGroup* group);
  GroupSelection assign(RouteChoice choice);
  GroupSelection run();
};

// Keeps a destination with the region it already has. A missing or lost group, or a failed one
// whose block has run out, is requested again under the same key while the destination waits; it
// is not moved to another region.
GroupSelection Selection::by_affinity(const AffinityMatch& match) {
  if (auto* first = contact(); first && !first->decided) {
    first->group_state = "affinity";
    first->decided = now;
  }
  const auto& key = match.region_key;
  auto it = state.groups.find(key);
  // The match came from a neighbour, so this address is attached in its own right and gains an
  // exact entry. Later lookups can then take the shorter path below.
  if (match.kind == AffinityKind::prefix && it != state.groups.end() && it->second.ready()) {
    RouteChoice choice{key, state.routing->choice_for_region(address, key), 2};
    changed = true;
    return attach_destination(state, address, choice, now);
  }
  if (it == state.groups.end() || it->second.lost()) {
    request(key, GroupTrigger::replacement);
    return GroupHold{};
  }
  auto& group = it->second;
  if (group.requested()) return GroupHold{};
  if (auto* ready = std::get_if<GroupReady>(&group.state)) {
    group.last_used = now;
    return ExitAssignment{key, ready->session, group.serial};
  }
  // Requested and ready have returned above and lost has been handled, so failed is the one state
  // left and the get cannot throw.
  const auto& failed = std::get<GroupFailed>(group.state);
  if (failed.blocked_until > now) {
    auto text = "Exit " + group.exit_relay_id.value_or(key) +
                " is unavailable; its destinations are blocked until the game restarts or routes "
                "are reset";
    // The message is compared first so that repeated attempts during one block do not wake the
    // watchers each time.
    if (state.error != text) {
      state.error = std::move(text);
      changed = true;
    }
    return refuse(state.counters.exit_unavailable, state.counters, "exit unavailable");
  }
  request(key, GroupTrigger::replacement);
  return GroupHold{};
}

void Selection::note_first_contact() {
  if (!state.first_contacts.contains(address) &&
      state.first_contacts.size() < kTrackedDestinationLimit) {
    FirstContact first;
    first.first_seen = now;
    state.first_contacts.emplace(address, first);
  }
}

// Follows up a choice made while its group was still being set up. An empty result tells run() to
// go on and choose anew; otherwise the destination is attached or held again.
std::optional<GroupSelection> Selection::by_pending_choice() {
  auto pending = state.destination_choices.find(address);
  if (pending == state.destination_choices.end()) return std::nullopt;
  auto group = state.groups.find(pending->second.region_key);
  if (group != state.groups.end() && group->second.ready()) {
    // A copy is needed because attach_destination erases the entry that pending refers to.
    auto choice = pending->second;
    changed = true;
    return attach_destination(state, address, choice, now);
  }
  if (group != state.groups.end() && group->second.requested()) return GroupHold{};
  // Its group is gone: the destination is chosen again, as a fallback.
  state.destination_choices.erase(pending);
  changed = true;
  // Makes run() relabel the next choice as a fallback and note_first_decision record it as such.
  first_assignment = false;
  return std::nullopt;
}

// The budget test comes last on purpose: admit_direct_probe spends a slot and marks the prefix
// when it succeeds, so it must not run for a destination that fails another condition.
bool Selection::start_direct_probe() {
  const auto& settings = route_set.settings;
  if (!route_set.direct_prober || !settings.direct_probes ||
      !state.routing->needs_direct_probe(address, route_set.clock->unix_seconds().value_or(0)) ||
      !admit_direct_probe(state.probe_budget, address, now)) {
    return false;
  }
  // Marked before the prober starts; until finish_direct_probe removes the mark, further
  // selections for this address are held. The prober gets a weak reference, so a probe under way
  // does not keep the route set alive.
  state.probes_in_flight.insert(address);
  state.counters.direct_probes_sent += 1;
  route_set.direct_prober->start_direct_probe(route_set.weak_from_this(), address,
                                              settings.direct_probe_time_limit);
  changed = true;
  return true;
}

// Works out the group budget in one read-only pass: who counts, who could be given up, whether the
// cap is reached and the load factor for the route choice.
Selection::Standing Selection::standing() const {
  Standing out;
  const auto& settings = route_set.settings;
  bool has_default = state.routing->default_exit_region().has_value();
  for (const auto& [key, group] : state.groups) {
    if (group.ready()) out.ready_keys.insert(key);
    // Requested and lost groups use up budget, failed ones do not. A start group counts only if
    // there is a default exit region.
    if (!group.failed() && (has_default || !group.start_group)) out.counted_keys.insert(key);
  }
  // Which groups destinations and flows name. Only group keys matter below, so the scans stop
  // as soon as every group is named.
  struct KeyUse {
    bool used = false;
    bool carries_flow = false;
  };
  std::map<std::string_view, KeyUse> use;
  for (const auto& [key, group] : state.groups) use.emplace(key, KeyUse{});
  // Sets one flag on every group whose key turns up in the range. The countdown restarts at the
  // full number of groups for each range, so keys flagged by an earlier range only make the scan
  // longer and do not change the result.
  auto mark = [&use](auto begin, auto end, auto key_of, bool KeyUse::*flag) {
    std::size_t unmarked = use.size();
    for (auto it = begin; it != end && unmarked > 0; ++it) {
      auto found = use.find(key_of(*it));
      if (found != use.end() && !(found->second.*flag)) {
        found->second.*flag = true;
        --unmarked;
      }
    }
  };
  mark(state.affinity.exact_keys.begin(), state.affinity.exact_keys.end(),
       [](const auto& entry) -> std::string_view { return entry.second; }, &KeyUse::used);
  mark(state.destination_choices.begin(), state.destination_choices.end(),
       [](const auto& entry) -> std::string_view { return entry.second.region_key; },
       &KeyUse::used);
  mark(state.flows.begin(), state.flows.end(),
       [](const auto& entry) -> std::string_view { return entry.second.region_key; },
       &KeyUse::carries_flow);

  // The ready group that nothing names, the least recently used (an unused prewarmed one first).
  const ExitGroup* candidate_group = nullptr;
  for (const auto& [key, group] : state.groups) {
    const auto& key_use = use.at(key);
    // Only a counted, ready group with no destination, pending choice or flow qualifies; a start
    // group is kept while it serves a default region.
    if (!group.ready() || !out.counted_keys.contains(key) || key_use.used ||
        key_use.carries_flow || (group.start_group && has_default)) {
      continue;
    }
    // False sorts before true, so a group still awaiting its first destination wins over any used
    // one, and last_used breaks ties. An awaiting group last used at 50 is picked ahead of a used
    // one last used at 10.
    if (!candidate_group ||
        std::pair(!group.awaiting_first_destination, group.last_used) <
            std::pair(!candidate_group->awaiting_first_destination, candidate_group->last_used)) {
      out.reclaimable = &key;
      candidate_group = &group;
    }
  }
  // At least one, which also keeps the division for the factor away from zero.
  std::uint64_t cap = std::max<std::uint64_t>(settings.max_exit_groups, 1);
  // Reclaims are at least 30 seconds apart. The age is cut to whole seconds, so 29.9 seconds is
  // still too early.
  bool reclaim_allowed =
      !state.last_reclaim_at ||
      std::chrono::duration_cast<std::chrono::seconds>(elapsed_since(*state.last_reclaim_at, now))
              .count() > 29;
  // Requiring two ready groups means at least one stays ready after the reclaim.
  out.reclaim = out.reclaimable && out.counted_keys.size() >= cap && out.ready_keys.size() >= 2 &&
                reclaim_allowed;

  // The group about to go is already subtracted: with a cap of 3, three counted groups and a
  // reclaim possible, groups is 2 and the cap is not reached, so a new region may still be chosen.
  std::uint64_t groups = out.counted_keys.size() - (out.reclaim ? 1 : 0);
  std::uint64_t active = 0;
  for (const auto& key : out.counted_keys) {
    // A prewarmed group nobody has named yet does not count as load.
    if (!state.groups.at(key).awaiting_first_destination || use.at(key).used) ++active;
  }
  out.at_cap = groups >= cap;
  out.allowed = out.counted_keys;
  // Ready start groups may be used at the cap even when they were left out of the count.
  for (const auto& [key, group] : state.groups) {
    if (group.start_group && group.ready()) out.allowed.insert(key);
  }
  // Grows with use: a cap of 4 with two active groups gives 2 + 10 * 2 / 4 = 7, and a full cap
  // gives 12.
  out.factor = 2.0f + 10.0f * static_cast<float>(std::min({active, groups, cap})) /
                          static_cast<float>(cap);
  return out;
}

// Called only at the cap; true means the destination must wait. While some group still awaits its
// first destination, the flow is held if an unrestricted choice would go to a region outside the
// allowed set.
bool Selection::held_at_cap(const Standing& standing, const RouteChoice& choice) {
  bool any_warm = std::any_of(state.groups.begin(), state.groups.end(), [](const auto& entry) {
    return entry.second.awaiting_first_destination;
  });
  if (any_warm) {
    auto free_choice = state.routing->choose_route(address, standing.ready_keys, nullptr, now, 2.0f);
    return free_choice && !standing.allowed.contains(free_choice->region_key);
  }
  if (state.routing->is_automatic()) {
    // This second choice serves only the counter: it tells whether the cap changed the outcome.
    // The restricted choice is the one used.
    auto free_choice = state.routing->choose_route(address, standing.ready_keys, nullptr, now, 2.0f);
    if (free_choice && free_choice->region_key != choice.region_key) {
      state.counters.decisions_cap_limited += 1;
    }
  }
  return false;
}

void Selection::reclaim_group(const std::string& key) {
  // The extracted node stays alive to the end of the function, which matters because key refers to
  // the string inside it.
  auto removed = state.groups.extract(key);
  // Measured after the removal: going from six groups to five sets the hold, going from five to
  // four does not.
  if (state.groups.size() >= 5) {
    state.group_request_hold_until = now + std::chrono::seconds(21);
  }
  state.last_reclaim_at = now;
  state.counters.groups_reclaimed += 1;
  auto session = std::get<GroupReady>(removed.mapped().state).session;
  if (session) session->close_in_background();
}

// Written once per destination. It has to run before assign() clears awaiting_first_destination or
// requests a group, since the recorded word describes the group as the choice found it.
void Selection::note_first_decision(const ExitGroup* group) {
  auto* first = contact();
  if (!first || first->decided) return;
  first->decided = now;
  if (!first_assignment) {
    first->group_state = "fallback";
  } else if (group == nullptr || group->lost() || group->failed()) {
    first->group_state = "new_group";
  } else if (group->requested()) {
    first->group_state = group->awaiting_first_destination ? "prewarm_pending" : "pending_group";
  } else {
    first->group_state = group->awaiting_first_destination ? "prewarmed_group" : "ready_group";
  }
}

GroupSelection Selection::assign(RouteChoice choice) {
  auto group_it = state.groups.find(choice.region_key);
  note_first_decision(group_it == state.groups.end() ? nullptr : &group_it->second);
  // The first destination to choose a prewarmed group claims it, even if the group is still being
  // set up.
  if (group_it != state.groups.end() && group_it->second.awaiting_first_destination) {
    group_it->second.awaiting_first_destination = false;
    state.counters.prewarmed_groups_used += 1;
  }
  // Copied because choice is moved into the pending table before the key is used for the request.
  const auto key = choice.region_key;
  if (group_it == state.groups.end() || group_it->second.lost()) {
    bool lost = group_it != state.groups.end();
    // Remembered so that the next selection for this address continues in by_pending_choice and
    // does not choose a route again.
    state.destination_choices[address] = std::move(choice);
    request(key, lost ? GroupTrigger::replacement : GroupTrigger::destination);
    return GroupHold{};
  }
  if (group_it->second.requested()) {
    state.destination_choices[address] = std::move(choice);
    changed = true;
    return GroupHold{};
  }
  if (group_it->second.ready()) {
    changed = true;
    return attach_destination(state, address, choice, now);
  }
  // Only a failed group gets this far.
  return refuse(state.counters.pinned_unavailable, state.counters, "pinned exit unavailable");
}

// The order matters: stale requests are expired first so they are not mistaken for pending groups,
// then affinity, a pending choice, a probe and finally a new choice are tried, each able to end
// the selection.
GroupSelection Selection::run() {
  note_first_contact();
  if (expire_group_requests(state, now, route_set.settings)) changed = true;

  auto match = lookup_destination_address(state.affinity, address);
  // Only an inherited prefix match is dropped for a region that is no longer allowed. An exact
  // match stays, and the status counts it as kept against preferences.
  if (match && match->kind == AffinityKind::prefix &&
      !state.routing->region_allowed(match->region_key)) {
    match.reset();
  }
  if (match) return by_affinity(*match);

  // Destinations with an affinity have returned already, so at 4096 exact entries only new ones
  // are refused.
  if (state.affinity.exact_keys.size() > 4095) {
    return refuse(state.counters.tracking_limit, state.counters, "destination tracking limit");
  }
  if (auto pending = by_pending_choice()) return std::move(*pending);
  if (state.probes_in_flight.contains(address)) return GroupHold{};
  if (start_direct_probe()) return GroupHold{};

  const Standing standing = this->standing();
  auto choice = state.routing->choose_route(address, standing.ready_keys,
                                            standing.at_cap ? &standing.allowed : nullptr, now,
                                            standing.factor);
  if (!choice) return refuse(state.counters.no_exit, state.counters, "no exit available");
  if (standing.at_cap && held_at_cap(standing, *choice)) return GroupHold{};

  // An earlier choice fell through, so the new one is recorded as a fallback unless it rests on
  // affinity.
  if (!first_assignment && choice->reason != static_cast<std::uint8_t>(RouteReason::affinity)) {
    choice->reason = static_cast<std::uint8_t>(RouteReason::fallback);
  }
  // The idle group is given up only if the choice really needs a new group; choosing an existing
  // one leaves it in place.
  if (standing.reclaim && !state.groups.contains(choice->region_key) &&
      *standing.reclaimable != choice->region_key) {
    reclaim_group(*standing.reclaimable);
  }
  return assign(std::move(*choice));
}

}  // namespace

// Entry point for a flow's destination. A stopped route set refuses at once, with no counter
// touched and no watcher told.
GroupSelection select_exit_group_for_destination(RouteSet& route_set,
                                                 const api_types::IpAddress& destination) {
  auto address = normalize_destination(destination);
  auto now = route_set.clock->now();
  bool changed = false;
  GroupSelection outcome;
  {
    auto locked = route_set.lock();
    if (locked->stopped) return GroupRefused{"route set stopped"};
    Selection selection{route_set, locked.state, address, now};
    outcome = selection.run();
    changed = selection.changed;
    // Only the first assignment sets route_ready; later flows to the same address leave the timing
    // as it was.
    if (std::holds_alternative<ExitAssignment>(outcome)) {
      if (auto* first = selection.contact(); first && !first->route_ready) {
        first->route_ready = now;
        if (!first->decided) first->decided = now;
      }
    }
  }
  // Done after the lock's scope has closed, so watchers are not notified with the route set
  // locked.
  if (changed) route_set.notify_watchers();
  return outcome;
}

// Called when a probe ends, with no round-trip time if it gave none. The in-flight mark is cleared
// in both cases, as otherwise every later selection for the address would be held. The address is
// normalized the same way as when the mark was set.
void finish_direct_probe(const std::weak_ptr<RouteSet>& weak,
                         const api_types::IpAddress& destination, std::optional<double> rtt_ms) {
  auto route_set = weak.lock();
  if (!route_set) return;
  auto address = normalize_destination(destination);
  {
    auto locked = route_set->lock();
    if (rtt_ms) {
      locked->routing->record_direct_measurement(address, *rtt_ms,
                                                 route_set->clock->unix_seconds().value_or(0));
    }
    locked->probes_in_flight.erase(address);
  }
  route_set->notify_watchers();
}

}  // namespace quorvan::v1_data_plane
