// The route runtime's commands: the routed process and its epochs, failed group requests,
// re-routing, routing preferences, and the lookups of a group's exit session.

#include <algorithm>

#include "v1_data_plane/route_sets/route_set.hpp"

namespace quorvan::v1_data_plane {

void set_selected_process(RouteSet& route_set, std::uint32_t process_id,
                          std::uint64_t process_epoch) {
  auto now = route_set.clock->now();
  auto locked = route_set.lock();
  locked->selected_process = SelectedProcess{process_id, process_epoch};
  // Prepared groups start their idle time afresh once the game process is known.
  for (auto& [key, group] : locked->groups) {
    if (group.awaiting_first_destination) group.last_used = now;
  }
}

void reset_route_set(RouteSet& route_set) {
  auto snapshot = snapshot_route_set_status(route_set);
  {
    auto locked = route_set.lock();
    auto& state = locked.state;
    archive_retired_destinations(state, std::move(snapshot.destinations));
    state.process_epoch += 1;
    state.selected_process.reset();
    state.destination_processes.clear();
    state.affinity.exact_keys.clear();
    state.affinity.prefix_keys.clear();
    state.destination_choices.clear();
    state.affinity_choices.clear();
    state.destination_ordinals.clear();
    state.tracked_destinations.clear();
    state.destination_attached_at.clear();
    state.exit_for_region.clear();
    state.first_contacts.clear();
    state.affinity.game_wide_key.reset();
    state.error.reset();
    state.tracking_limit = false;
    state.next_destination_ordinal = 0;
    std::erase_if(state.groups, [](const auto& entry) {
      return entry.second.lost() || entry.second.failed();
    });
  }
  route_set.notify_watchers();
}

void fail_group_request(RouteSet& route_set, std::uint64_t seq, std::string_view failure) {
  auto now = route_set.clock->now();
  auto blocked_until = now + route_set.settings.failed_group_block;
  {
    auto locked = route_set.lock();
    auto& state = locked.state;
    auto it = std::find_if(state.groups.begin(), state.groups.end(), [&](const auto& entry) {
      const auto* requested = std::get_if<GroupRequested>(&entry.second.state);
      return requested && requested->seq == seq;
    });
    if (it == state.groups.end()) return;
    auto key = it->first;
    if (it->second.awaiting_first_destination) {
      state.groups.erase(it);
      record_preparation_failure(state, key, failure, now);
    } else {
      state.routing->block_region(key, blocked_until);
      it->second.state = GroupFailed{blocked_until};
      it->second.group_error = shorten_failure_text(failure);
    }
  }
  route_set.notify_watchers();
}

std::uint64_t reroute_route_set(RouteSet& route_set) {
  std::uint64_t removed = 0;
  std::vector<ExitSessionHandle> released;
  {
    auto locked = route_set.lock();
    auto& state = locked.state;
    if (state.tracking_limit) {
      state.destination_choices.clear();
      return 0;
    }
    removed = prune_affinity(state.affinity, [&](const api_types::IpAddress& address) {
      if (state.tracked_destinations.contains(address)) return true;
      auto key = peer_key(address);
      return std::any_of(state.flows.begin(), state.flows.end(),
                         [&](const auto& flow) { return flow.second.peers.contains(key); });
    });
    std::erase_if(state.affinity_choices, [&](const auto& entry) {
      return !state.affinity.exact_keys.contains(entry.first);
    });
    state.destination_choices.clear();
    state.error.reset();
    auto groups = std::move(state.groups);
    state.groups.clear();
    for (const auto& entry_of_group : groups) {
      // A named key, not a structured binding: clang 14 cannot capture those in a lambda.
      const auto& key = entry_of_group.first;
      bool named = std::any_of(state.affinity.exact_keys.begin(), state.affinity.exact_keys.end(),
                               [&](const auto& entry) { return entry.second == key; });
      if (!named) state.exit_for_region.erase(key);
      state.routing->unblock_region(key);
    }
  }
  route_set.notify_watchers();
  return removed;
}

std::uint64_t apply_routing_preferences(RouteSet& route_set,
                                        const std::function<void(RouteRouting&)>& rebuild,
                                        RelayPreferences relay_preferences) {
  std::uint64_t against = 0;
  {
    auto locked = route_set.lock();
    auto& state = locked.state;
    if (state.ingress_client) state.ingress_client->shutdown_client_sessions();
    state.prepare_targets.clear();
    rebuild(*state.routing);
    state.relay_preferences = std::move(relay_preferences);
    state.destination_choices.clear();
    for (const auto& [key, group] : state.groups) state.routing->unblock_region(key);
    for (const auto& [address, key] : state.affinity.exact_keys) {
      if (!state.routing->region_allowed(key)) ++against;
    }
  }
  route_set.notify_watchers();
  return against;
}

void set_relay_preferences(RouteSet& route_set, RelayPreferences relay_preferences) {
  route_set.lock()->relay_preferences = std::move(relay_preferences);
}

void set_candidate_exits(RouteSet& route_set,
                         std::unordered_map<std::string, std::string> candidate_exits) {
  route_set.lock()->candidate_exits = std::move(candidate_exits);
}

std::uint64_t broadcast_preferences_changed(RouteSet& route_set) {
  std::vector<GroupPreferenceEntry> entries;
  {
    auto locked = route_set.lock();
    for (const auto& [key, group] : locked->groups) {
      if (auto entry = group_preference_entry(locked->relay_preferences, group)) {
        entries.push_back(std::move(*entry));
      }
    }
  }
  std::uint64_t accepted = 0;
  for (const auto& entry : entries) {
    if (entry.session->try_send_preferences_changed(entry.against_preferences)) ++accepted;
  }
  return accepted;
}

std::optional<ExitSessionHandle> find_group_offer(RouteSet& route_set,
                                                  const std::optional<std::string>& session_group) {
  auto locked = route_set.lock();
  for (const auto& [key, group] : locked->groups) {
    bool matches = session_group ? group.session_group == session_group : group.start_group;
    if (!matches) continue;
    if (const auto* ready = std::get_if<GroupReady>(&group.state)) return ready->session;
  }
  return std::nullopt;
}

std::optional<ExitSessionHandle> primary_group_offer(RouteSet& route_set) {
  return find_group_offer(route_set, std::nullopt);
}

bool group_session_is_current(RouteSet& route_set, const std::string& session_group,
                              std::string_view session_text, std::uint64_t generation) {
  auto session = find_group_offer(route_set, session_group);
  if (!session || !*session || (*session)->session_text() != session_text) return false;
  auto status = (*session)->snapshot_session_status();
  return status.generation == generation && !status.ended;
}

bool is_request_pending(RouteSet& route_set, std::uint64_t seq) {
  auto locked = route_set.lock();
  return std::any_of(locked->groups.begin(), locked->groups.end(), [&](const auto& entry) {
    const auto* requested = std::get_if<GroupRequested>(&entry.second.state);
    return requested && requested->seq == seq && !requested->connecting;
  });
}

}  // namespace quorvan::v1_data_plane
