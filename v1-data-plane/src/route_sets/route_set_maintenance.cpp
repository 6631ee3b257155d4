// The periodic pass that notices lost exit sessions, retires idle destinations and groups and
// feeds session samples to the routing evidence; and the preparation of groups ahead of traffic.

#include <algorithm>

#include "v1_data_plane/route_sets/route_set.hpp"
#include "v1_data_plane/route_sets/route_set_queries.hpp"

namespace quorvan::v1_data_plane {

namespace {
struct QueuedObservation {
  std::string key;
  ExitObservation observation;
};
}  // namespace

void run_route_set_maintenance(RouteSet& route_set) {
  auto now = route_set.clock->now();
  auto unix_now = route_set.clock->unix_seconds().value_or(0);
  const auto& settings = route_set.settings;
  bool changed = false;
  bool any_idle = false;
  {
    auto locked = route_set.lock();
    any_idle = !collect_idle_destinations(locked.state, now, settings.destination_idle_limit).empty();
  }
  std::optional<api_types::V1RouteSetStatus> snapshot;
  if (any_idle) snapshot = snapshot_route_set_status(route_set);

  std::vector<ExitSessionHandle> closing;
  {
    auto locked = route_set.lock();
    auto& state = locked.state;
    if (state.stopped) return;
    if (expire_group_requests(state, now, settings)) changed = true;

    auto idle = collect_idle_destinations(state, now, settings.destination_idle_limit);
    auto removed = forget_idle_destinations(state.affinity, idle);
    state.counters.retired_destinations += removed;
    for (const auto& address : idle) {
      state.tracked_destinations.erase(address);
      state.destination_attached_at.erase(address);
      state.destination_processes.erase(address);
      state.affinity_choices.erase(address);
      state.exit_leg_samples.erase(address);
      state.destination_ordinals.erase(address);
      state.first_contacts.erase(address);
    }
    if (removed > 0) {
      std::set<std::uint32_t> kept;
      for (const auto& [address, key] : state.affinity.exact_keys) {
        if (auto ordinal = state.destination_ordinals.find(address);
            ordinal != state.destination_ordinals.end()) {
          kept.insert(ordinal->second);
        }
      }
      std::vector<api_types::V1DestinationStatus> retired;
      if (snapshot) {
        for (auto& record : snapshot->destinations) {
          if (!kept.contains(record.ordinal)) retired.push_back(std::move(record));
        }
      }
      archive_retired_destinations(state, std::move(retired));
      changed = true;
    }

    std::set<std::string> flow_keys;
    for (const auto& [id, flow] : state.flows) flow_keys.insert(flow.region_key);
    std::set<std::string> used_keys;
    for (const auto& [address, key] : state.affinity.exact_keys) used_keys.insert(key);
    for (const auto& [address, choice] : state.destination_choices) {
      used_keys.insert(choice.region_key);
    }
    bool has_default = state.routing->default_exit_region().has_value();

    std::vector<QueuedObservation> observations;
    std::vector<std::pair<std::string, std::optional<double>>> path_samples;
    std::vector<std::string> idle_groups;
    for (const auto& [key, session] : collect_keyed_route_status_records(state.groups)) {
      auto& group = state.groups.at(key);
      auto status = session->snapshot_session_status();
      if (session->command_channel_closed() || status.state == "lost" ||
          status.state == "stopped") {
        session->stop_tasks();
        group.state = GroupLost{};
        group.group_error = "exit session lost";
        changed = true;
        continue;
      }
      for (auto& observation : session->drain_session_observations()) {
        observations.push_back({key, std::move(observation)});
      }
      auto primary = std::find_if(status.paths.begin(), status.paths.end(),
                                  [](const ExitPathStatus& path) { return path.role == "primary"; });
      path_samples.emplace_back(key, primary == status.paths.end() ? std::nullopt : primary->rtt_ms);
      bool kept = (has_default && group.start_group) || flow_keys.contains(key) ||
                  used_keys.contains(key) ||
                  elapsed_since(group.last_used, now) < settings.group_idle_limit ||
                  (group.awaiting_first_destination && group.trigger == GroupTrigger::prepare &&
                   !state.selected_process && group.requested_at &&
                   elapsed_since(*group.requested_at, now) < settings.prepare_hold);
      if (!kept) idle_groups.push_back(key);
    }

    state.routing->prune_routing_evidence(unix_now);
    for (const auto& [key, rtt] : path_samples) state.routing->record_region_path_sample(key, rtt);
    for (const auto& [key, observation] : observations) {
      const auto destination = normalize_destination(observation.destination);
      state.routing->update_destination_evidence(destination, key, observation.exit_leg_ms,
                                                 observation.kind, unix_now);
      if (state.exit_leg_samples.size() < kTrackedDestinationLimit ||
          state.exit_leg_samples.contains(destination)) {
        state.exit_leg_samples[destination] = observation.exit_leg_ms;
      }
      state.counters.passive_samples += 1;
    }
    if (!observations.empty()) changed = true;

    auto ready_count = static_cast<std::size_t>(std::count_if(
        state.groups.begin(), state.groups.end(), [](const auto& e) { return e.second.ready(); }));
    if (!idle_groups.empty() && idle_groups.size() >= ready_count) {
      // Keep the most recently used, the start group among equals, the later key on full ties.
      auto keep = idle_groups.begin();
      for (auto it = idle_groups.begin(); it != idle_groups.end(); ++it) {
        const auto& candidate = state.groups.at(*it);
        const auto& best = state.groups.at(*keep);
        if (std::pair(candidate.last_used, candidate.start_group) >=
            std::pair(best.last_used, best.start_group)) {
          keep = it;
        }
      }
      idle_groups.erase(keep);
    }
    for (const auto& key : idle_groups) {
      auto node = state.groups.extract(key);
      if (auto* ready = std::get_if<GroupReady>(&node.mapped().state)) {
        ready->session->stop_tasks();
        closing.push_back(ready->session);
      }
      changed = true;
    }
  }
  for (auto& session : closing) session->close_in_background();
  if (changed) route_set.notify_watchers();
}

bool route_set_maintenance_tick(const std::weak_ptr<RouteSet>& weak) {
  auto route_set = weak.lock();
  if (!route_set) return false;
  run_route_set_maintenance(*route_set);
  return true;
}

namespace {
std::size_t active_groups(const RouteSetState& state) {
  return static_cast<std::size_t>(
      std::count_if(state.groups.begin(), state.groups.end(), [](const auto& entry) {
        return !entry.second.start_group && !entry.second.failed();
      }));
}

std::optional<std::string> exit_id_for(const RouteSetState& state, const std::string& key) {
  auto it = state.exit_for_region.find(key);
  if (it == state.exit_for_region.end()) return std::nullopt;
  return it->second;
}
}  // namespace

std::vector<std::string> prepare_route_set(RouteSet& route_set) {
  auto now = route_set.clock->now();
  std::vector<std::string> chosen;
  {
    auto locked = route_set.lock();
    auto& state = locked.state;
    if (state.stopped || !state.routing->is_automatic()) return {};
    std::erase_if(state.groups, [](const auto& entry) {
      return entry.second.lost() && entry.second.awaiting_first_destination;
    });
    auto budget = std::min(route_set.settings.max_exit_groups, route_set.settings.prewarm_groups);
    auto active = active_groups(state);
    auto free_slots = budget > active ? budget - active : 0;
    std::set<std::string> existing;
    for (const auto& [key, group] : state.groups) existing.insert(key);
    chosen = state.routing->choose_prepare_regions(existing, free_slots, now);
    if (!state.preparation) state.preparation = RoutePreparation{{}, now, std::nullopt, {}};
    auto& preparation = *state.preparation;
    for (const auto& key : chosen) {
      if (std::find(preparation.planned.begin(), preparation.planned.end(), key) ==
          preparation.planned.end()) {
        preparation.planned.push_back(key);
      }
      preparation.failures.erase(key);
    }
    for (const auto& key : chosen) {
      request_exit_group(state, key, exit_id_for(state, key), now, GroupTrigger::prepare,
                         *route_set.clock);
    }
    bool pending = std::any_of(preparation.planned.begin(), preparation.planned.end(),
                               [&](const std::string& key) {
                                 auto it = state.groups.find(key);
                                 return it != state.groups.end() && it->second.requested();
                               });
    if (pending) {
      preparation.settled_at.reset();
    } else if (!preparation.settled_at) {
      preparation.settled_at = now;
    }
  }
  if (!chosen.empty()) route_set.notify_watchers();
  return chosen;
}

std::uint64_t prewarm_exit_groups(RouteSet& route_set, const std::vector<std::string>& keys) {
  auto now = route_set.clock->now();
  std::uint64_t requested = 0;
  {
    auto locked = route_set.lock();
    auto& state = locked.state;
    if (state.stopped || !state.routing->is_automatic()) return 0;
    auto max_groups = route_set.settings.max_exit_groups;
    auto limit = std::min(max_groups > 0 ? max_groups - 1 : 0, route_set.settings.prewarm_limit);
    for (const auto& key : keys) {
      if (active_groups(state) >= limit) break;
      if (state.groups.contains(key)) continue;
      if (!state.routing->may_prewarm_region(key, now)) continue;
      request_exit_group(state, key, exit_id_for(state, key), now, GroupTrigger::prewarm,
                         *route_set.clock);
      state.counters.groups_prewarmed += 1;
      ++requested;
    }
  }
  if (requested > 0) route_set.notify_watchers();
  return requested;
}

bool lost_group_in_use(RouteSet& route_set) {
  auto locked = route_set.lock();
  std::set<std::string> used;
  for (const auto& [address, key] : locked->affinity.exact_keys) used.insert(key);
  for (const auto& [key, group] : locked->groups) {
    if ((group.lost() || group.failed()) && (group.start_group || used.contains(key))) return true;
  }
  return false;
}

}  // namespace quorvan::v1_data_plane
