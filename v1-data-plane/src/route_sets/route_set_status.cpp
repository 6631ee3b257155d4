// The route set's status record, taken in one pass under its lock, and the small reads beside it.

#include <algorithm>
#include <cmath>
#include <limits>

#include "v1_data_plane/relays/relay_route_set_tasks.hpp"
#include "v1_data_plane/relays/relay_session.hpp"
#include "v1_data_plane/route_sets/route_set.hpp"

namespace quorvan::v1_data_plane {

namespace {

constexpr std::uint64_t kLocationIndexLifetimeSeconds = 8'035'200;  // 93 days

std::string_view trigger_word(GroupTrigger trigger) {
  switch (trigger) {
    case GroupTrigger::start:
      return "start";
    case GroupTrigger::destination:
      return "destination";
    case GroupTrigger::prepare:
      return "prepare";
    case GroupTrigger::prewarm:
      return "prewarm";
    case GroupTrigger::replacement:
      return "replacement";
  }
  return "start";
}

// Requested is split by whether a connection is under way; any state that is not requested, ready
// or lost reads as failed.
std::string_view state_word(const ExitGroup& group) {
  if (const auto* requested = std::get_if<GroupRequested>(&group.state)) {
    return requested->connecting ? "connecting" : "requested";
  }
  if (group.ready()) return "ready";
  if (group.lost()) return "lost";
  return "failed";
}

std::string_view affinity_word(AffinityMode mode) {
  switch (mode) {
    case AffinityMode::related_prefix:
      return "related_prefix";
    case AffinityMode::game_wide:
      return "game_wide";
    case AffinityMode::per_destination:
      break;
  }
  return "per_destination";
}

// Empty when the event has not happened, so the status can tell that apart from zero milliseconds.
std::optional<std::uint64_t> since_creation(RouteInstant created_at,
                                            const std::optional<RouteInstant>& at) {
  if (!at) return std::nullopt;
  return whole_milliseconds(elapsed_since(created_at, *at));
}

// Uses find because the maps are const and a region without flows has no entry; such a region
// counts as 0.
template <class Map>
std::uint64_t count_of(const Map& map, const std::string& key) {
  auto it = map.find(key);
  return it == map.end() ? 0 : it->second;
}

struct FlowCounts {
  std::uint64_t tcp = 0;
  std::uint64_t udp = 0;
};

api_types::V1ExitGroupStatus build_group_status(
    const RouteRouting& routing, const std::string& key, const ExitGroup& group,
    const std::unordered_map<std::string, std::uint64_t>& tcp_by_region,
    const std::unordered_map<std::string, std::uint64_t>& udp_by_region,
    const std::unordered_map<std::string, std::uint64_t>& destinations_by_region,
    RouteInstant created_at) {
  api_types::V1ExitGroupStatus out;
  // The key itself is shown when the routing has no alias for it.
  out.exit_region_id = routing.region_alias(key).value_or(key);
  // In this mode groups are keyed by exit relay, so the key is also the exit id.
  if (routing.routes_by_exit_relay()) out.exit_id = key;
  out.exit_relay_id = group.exit_relay_id;
  out.session_group = group.session_group;
  out.logical_route = group.logical_route;
  out.state = std::string(state_word(group));
  out.tcp_flows = count_of(tcp_by_region, key);
  out.udp_flows = count_of(udp_by_region, key);
  out.destinations = count_of(destinations_by_region, key);
  out.error = group.group_error;
  out.start_group = group.start_group;
  // A ready group shows its relay session as the session publishes itself: its paths and the
  // path request a client answers.
  if (const auto* ready = std::get_if<GroupReady>(&group.state)) {
    // The cast gives null for any other kind of session and for an empty pointer; multipath then
    // stays unset.
    if (const auto* relay = dynamic_cast<const RelayExitSession*>(ready->session.get())) {
      out.multipath = relay->handle().snapshot_session_status();
    }
  }
  // Groups without a request time get no setup record. The test also guarantees a value for the
  // dereference below, while the offer and ready times may still be absent.
  if (group.requested_at) {
    api_types::V1GroupSetup setup;
    setup.trigger = std::string(trigger_word(group.trigger));
    setup.requested_ms = *since_creation(created_at, group.requested_at);
    setup.offer_ms = since_creation(created_at, group.offer_at);
    setup.ready_ms = since_creation(created_at, group.ready_at);
    setup.warm = group.awaiting_first_destination;
    out.setup = std::move(setup);
  }
  return out;
}

api_types::V1FirstContact first_contact_status(const FirstContact& contact,
                                               RouteInstant created_at) {
  api_types::V1FirstContact out;
  out.group_state = contact.group_state;
  out.first_seen_ms = whole_milliseconds(elapsed_since(created_at, contact.first_seen));
  out.decided_ms = since_creation(created_at, contact.decided);
  out.route_ready_ms = since_creation(created_at, contact.route_ready);
  out.first_forward_ms = since_creation(created_at, contact.first_forward);
  out.first_reply_ms = since_creation(created_at, contact.first_reply);
  return out;
}

}  // namespace

// Flows are tallied first because both the group and the destination records read those totals.
// Everything taken from the state is copied under the lock; sorting and trimming the records wait
// until it is released.
api_types::V1RouteSetStatus snapshot_route_set_status(RouteSet& route_set) {
  api_types::V1RouteSetStatus status;
  std::vector<api_types::V1DestinationStatus> records;
  {
    auto locked = route_set.lock();
    const auto& state = locked.state;
    const auto& routing = *state.routing;
    // One reading of the clock serves the whole record, so its ages agree with one another.
    auto now = route_set.clock->now();

    AddressMap<FlowCounts> active_peers;
    AddressMap<std::uint32_t> udp_socket_peers;
    std::unordered_map<std::string, std::uint64_t> tcp_by_region;
    std::unordered_map<std::string, std::uint64_t> udp_by_region;
    std::unordered_map<std::string, std::uint64_t> destinations_by_region;
    // A flow adds one to its region however many peers it has, and one to the address of each
    // active peer. A UDP flow with fresh peers at three addresses gives its region 1 and each
    // address 1.
    for (const auto& [id, flow] : state.flows) {
      bool udp = flow.protocol == 0;
      for (const auto& [peer, seen] : flow.peers) {
        auto address = peer_address(peer);
        if (udp) {
          auto& largest = udp_socket_peers[address];
          // Taken before the age test, so silent peers still count towards the socket's size. With
          // flows of 3 and 5 peers reaching the same address, the record shows 5.
          largest = std::max(largest, static_cast<std::uint32_t>(flow.peers.size()));
          auto age = std::chrono::duration_cast<std::chrono::seconds>(elapsed_since(seen, now));
          // UDP has no close to observe, so a peer silent for 60 seconds or more stops counting as
          // active; TCP peers count for as long as their flow is in the table.
          if (age.count() > 59) continue;
        }
        auto& counts = active_peers[address];
        (udp ? counts.udp : counts.tcp) += 1;
      }
      (udp ? udp_by_region : tcp_by_region)[flow.region_key] += 1;
    }
    // Only destinations with an active peer count towards a region, and only those count as kept
    // against preferences.
    for (const auto& [address, key] : state.affinity.exact_keys) {
      if (!active_peers.contains(address)) continue;
      destinations_by_region[key] += 1;
      if (!routing.region_allowed(key)) status.kept_against_preferences += 1;
    }
    for (const auto& [key, group] : state.groups) {
      status.groups.push_back(build_group_status(routing, key, group, tcp_by_region,
                                                 udp_by_region, destinations_by_region,
                                                 route_set.created_at));
      if (const auto& multipath = status.groups.back().multipath) {
        status.path_optimizations += multipath->optimize_promotions;
      }
      if (auto request = group_request_status(routing, key, group, now)) {
        status.group_requests.push_back(std::move(*request));
      }
    }
    for (const auto& [address, key] : state.affinity.exact_keys) {
      api_types::V1DestinationStatus record;
      auto ordinal = state.destination_ordinals.find(address);
      // The largest 32-bit value stands for no ordinal and makes such records sort last.
      record.ordinal =
          ordinal == state.destination_ordinals.end() ? 0xFFFFFFFFu : ordinal->second;
      record.exit_region_id = routing.region_alias(key).value_or(key);
      if (routing.routes_by_exit_relay()) {
        record.exit_id = key;
        record.exit_relay_id = key;
      }
      // This is the estimate as routing sees it now; the selection fields below hold what was
      // known when the destination was attached, so the two may differ.
      auto details = routing.choice_for_region(address, key);
      record.estimate_low_ms = details.low_ms;
      record.estimate_high_ms = details.high_ms;
      record.basis = details.basis;
      record.confidence = details.confidence;
      if (auto attached = state.affinity_choices.find(address);
          attached != state.affinity_choices.end()) {
        record.reason = std::string(route_reason_word(attached->second.reason));
        record.selection_basis = attached->second.estimate.basis;
        record.selection_confidence = attached->second.estimate.confidence;
        record.selection_low_ms = attached->second.estimate.low_ms;
        record.selection_high_ms = attached->second.estimate.high_ms;
      }
      if (auto process = state.destination_processes.find(address);
          process != state.destination_processes.end()) {
        record.process_epoch = process->second.process_epoch;
        record.process_id = process->second.process_id;
      }
      if (auto contact = state.first_contacts.find(address); contact != state.first_contacts.end()) {
        record.first_contact = first_contact_status(contact->second, route_set.created_at);
      }
      if (auto peers = udp_socket_peers.find(address); peers != udp_socket_peers.end()) {
        record.udp_socket_peers = peers->second;
      }
      if (auto flows = active_peers.find(address); flows != active_peers.end()) {
        record.tcp_flows = flows->second.tcp;
        record.udp_flows = flows->second.udp;
      }
      if (auto sample = state.exit_leg_samples.find(address);
          sample != state.exit_leg_samples.end()) {
        double rounded = std::round(static_cast<double>(sample->second));
        // Clamping does not remove a NaN, so it is replaced first, and the bounds keep the value
        // within what the integer can hold. For example, 12.6 becomes 13 and -3 becomes 0.
        rounded = std::clamp(std::isnan(rounded) ? 0.0 : rounded, 0.0, 4294967295.0);
        record.sampled_exit_leg_ms = static_cast<std::uint32_t>(rounded);
      }
      records.push_back(std::move(record));
    }
    status.automatic = routing.is_automatic();
    auto location = routing.location_status();
    status.location_status = location.stored_text;
    if (location.index_present) {
      auto unix_now = route_set.clock->unix_seconds().value_or(0);
      // A release time ahead of the clock, or a clock with no reading, gives age 0; a plain
      // unsigned subtraction would wrap and report the index as expired.
      auto age = unix_now > location.release ? unix_now - location.release : 0;
      if (age > kLocationIndexLifetimeSeconds) {
        status.location_status = "expired location index; network-only fallback";
      }
    }
    if (state.ingress_client) {
      auto links = state.ingress_client->link_counters();
      status.ingress_links_opened = links.opened;
      status.ingress_links_used = links.used;
      status.ingress_links_expired = links.expired;
    }
    status.preparation = snapshot_route_preparation(state, route_set.created_at);
    status.route_set_id = route_set.settings.route_set_id;
    status.affinity = std::string(affinity_word(state.affinity.mode));
    status.error = state.error;
    // Counts every address with an active peer, including one that has no exact affinity and so no
    // destination record.
    status.active_destinations = active_peers.size();
    status.recent_destinations = state.retired_destinations_list;
    status.process_epoch = state.process_epoch;
    status.age_ms = whole_milliseconds(elapsed_since(route_set.created_at, now));
    const auto& c = state.counters;
    status.held_flows = c.held_flows;
    status.refused_flows = c.refused_flows;
    status.decisions_by_evidence = c.decisions_by_evidence;
    status.decisions_by_default = c.decisions_by_default;
    status.decisions_by_fallback = c.decisions_by_fallback;
    status.decisions_unmeasured = c.decisions_unmeasured;
    status.direct_probes_sent = c.direct_probes_sent;
    status.passive_samples = c.passive_samples;
    status.decisions_by_location = c.decisions_by_location;
    status.decisions_by_bounded_location = c.decisions_by_bounded_location;
    status.retired_destinations = c.retired_destinations;
    status.decisions_cap_limited = c.decisions_cap_limited;
    status.groups_reclaimed = c.groups_reclaimed;
    status.groups_prewarmed = c.groups_prewarmed;
    status.prewarmed_groups_used = c.prewarmed_groups_used;
    status.held_datagrams = c.held_datagrams;
    // Filled by position, so the order here must stay in step with the fields of the refusals
    // type.
    status.refusals = {c.tracking_limit,     c.no_exit,          c.pinned_unavailable,
                       c.exit_unavailable,   c.tcp_hold_expired, c.udp_hold_expired};
  }
  auto total = [](const api_types::V1DestinationStatus& d) { return d.tcp_flows + d.udp_flows; };
  if (records.size() > 1) {
    // The busiest destinations come first so that the cut below drops the quietest, with ties
    // going to the lower ordinal. The survivors are then put back in ordinal order. With a limit
    // of 2 and ordinals 1, 2 and 3 carrying 0, 3 and 5 flows, the result is 2 then 3.
    std::stable_sort(records.begin(), records.end(), [&](const auto& a, const auto& b) {
      if (total(a) != total(b)) return total(a) > total(b);
      return a.ordinal < b.ordinal;
    });
  }
  if (records.size() > kRetiredDestinationLimit) records.resize(kRetiredDestinationLimit);
  if (records.size() > 1) {
    std::stable_sort(records.begin(), records.end(),
                     [](const auto& a, const auto& b) { return a.ordinal < b.ordinal; });
  }
  status.destinations = std::move(records);
  return status;
}

std::optional<api_types::V1RoutePreparation> snapshot_preparation(RouteSet& route_set) {
  auto locked = route_set.lock();
  return snapshot_route_preparation(locked.state, route_set.created_at);
}

std::optional<std::string> default_exit_region(RouteSet& route_set) {
  // The temporary lock lasts until the end of the return statement, so the result is produced
  // while it is held. The two reads below rely on the same rule.
  return route_set.lock()->routing->default_exit_region();
}

bool routes_by_exit_relay(RouteSet& route_set) {
  return route_set.lock()->routing->routes_by_exit_relay();
}

EvidenceStore snapshot_routing_evidence(RouteSet& route_set) {
  return route_set.lock()->routing->snapshot_evidence();
}

// Tells whether a ready group's primary path goes against the relay preferences. There is no entry
// for a group that is not ready or has no session.
std::optional<GroupPreferenceEntry> group_preference_entry(const RelayPreferences& preferences,
                                                           const ExitGroup& group) {
  const auto* ready = std::get_if<GroupReady>(&group.state);
  if (!ready || !ready->session) return std::nullopt;
  auto status = ready->session->snapshot_session_status();
  GroupPreferenceEntry entry{ready->session, false};
  auto primary = std::find_if(status.paths.begin(), status.paths.end(),
                              [](const ExitPathStatus& path) { return path.role == "primary"; });
  // Without a primary path, or with one that lists no relays, there is nothing to compare and the
  // entry stays unmarked.
  if (primary == status.paths.end() || primary->relay_ids.empty()) return entry;
  const auto& relays = primary->relay_ids;
  if (relays.size() >= 2 && !preferences.excluded_relay_ids.empty()) {
    const auto& excluded = preferences.excluded_relay_ids;
    // The last relay of the path is left out: for relays a, b, c only a and b are checked against
    // the exclusions, and a path of one relay skips the test.
    for (std::size_t i = 0; i + 1 < relays.size(); ++i) {
      if (std::find(excluded.begin(), excluded.end(), relays[i]) != excluded.end()) {
        entry.against_preferences = true;
        return entry;
      }
    }
  }
  if (preferences.preferred_ingress_relay_id) {
    // Reached only if no exclusion matched; the first relay of the path is the one compared with
    // the preferred ingress.
    entry.against_preferences = relays.front() != *preferences.preferred_ingress_relay_id;
  }
  return entry;
}

}  // namespace quorvan::v1_data_plane
