// Exit group requests, their offer deadline, and the bookkeeping of a route preparation.

#include <algorithm>

#include "v1_data_plane/route_sets/route_set.hpp"

namespace quorvan::v1_data_plane {

std::string region_key_of(std::string_view text) {
  return std::string(text.substr(0, text.find('-')));
}

std::string shorten_failure_text(std::string_view text, std::size_t limit) {
  // Counted in Unicode scalar values: a cut never splits a UTF-8 sequence.
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) != 0x80) {
      if (count == limit) return std::string(text.substr(0, i));
      ++count;
    }
  }
  return std::string(text);
}

std::string offer_region_key(const RouteRouting& routing, const api_types::V1RouteClaims& claims) {
  if (routing.routes_by_exit_relay()) return claims.path.empty() ? std::string() : claims.path.back();
  return region_key_of(claims.logical_route);
}

void request_exit_group(RouteSetState& state, const std::string& key,
                        std::optional<std::string> exit_id, RouteInstant now, GroupTrigger trigger,
                        const RouteClock& clock) {
  state.next_request_seq += 1;
  auto not_before = now;
  if (state.group_request_hold_until && *state.group_request_hold_until > now) {
    not_before = *state.group_request_hold_until;
  }
  GroupRequested requested{not_before, state.next_request_seq, false};
  if (auto it = state.groups.find(key); it != state.groups.end()) {
    auto& group = it->second;
    if (group.requested()) return;
    group.state = requested;  // a ready group lets go of its session here
    group.requested_at = now;
    group.offer_at.reset();
    group.ready_at.reset();
    group.trigger = trigger;
    group.exit_relay_id = std::move(exit_id);
    group.logical_route.reset();
  } else {
    ExitGroup group;
    group.serial = state.next_group_serial++;
    group.state = requested;
    group.requested_at = now;
    group.last_used = now;
    group.trigger = trigger;
    group.exit_relay_id = std::move(exit_id);
    group.awaiting_first_destination =
        trigger == GroupTrigger::prepare || trigger == GroupTrigger::prewarm;
    state.groups.emplace(key, std::move(group));
  }
  if (state.group_request_hold_until && *state.group_request_hold_until > clock.now()) return;
  auto candidate = state.candidate_exits.find(key);
  if (candidate == state.candidate_exits.end()) return;
  auto target = state.prepare_targets.find(candidate->second);
  if (target == state.prepare_targets.end() || !state.ingress_client) return;
  state.ingress_client->prepare_relay_connection(target->second);
}

bool expire_group_requests(RouteSetState& state, RouteInstant now,
                           const RouteSetSettings& settings) {
  std::vector<std::string> failed;
  for (auto& [key, group] : state.groups) {
    auto* requested = std::get_if<GroupRequested>(&group.state);
    if (!requested) continue;
    auto limit = settings.group_offer_timeout;
    if (group.trigger == GroupTrigger::prepare) {
      limit = std::max<RouteDuration>(limit, std::chrono::seconds(8));
    }
    if (requested->connecting) limit += std::chrono::seconds(8);
    if (elapsed_since(requested->not_before, now) < limit) continue;
    group.state = GroupFailed{now + settings.failed_group_block};
    group.group_error = "no route offer in time";
    failed.push_back(key);
  }
  for (const auto& key : failed) {
    auto it = state.groups.find(key);
    if (it->second.awaiting_first_destination) {
      state.groups.erase(it);
      record_preparation_failure(state, key, "no route offer in time", now);
    } else {
      state.routing->block_region(key, std::get<GroupFailed>(it->second.state).blocked_until);
    }
  }
  return !failed.empty();
}

void record_preparation_failure(RouteSetState& state, const std::string& key,
                                std::string_view failure, RouteInstant now) {
  if (!state.preparation) return;
  auto& planned = state.preparation->planned;
  if (std::find(planned.begin(), planned.end(), key) != planned.end()) {
    state.preparation->failures[key] = shorten_failure_text(failure);
  }
  note_preparation_progress(state, now);
}

void note_preparation_progress(RouteSetState& state, RouteInstant now) {
  if (!state.preparation) return;
  for (const auto& key : state.preparation->planned) {
    auto it = state.groups.find(key);
    if (it != state.groups.end() && it->second.requested()) {
      state.preparation->settled_at.reset();
      return;
    }
  }
  if (!state.preparation->settled_at) state.preparation->settled_at = now;
}

namespace {
bool session_alive(const ExitSessionHandle& session) {
  if (!session || session->command_channel_closed()) return false;
  auto status = session->snapshot_session_status();
  return status.state != "lost" && status.state != "stopped";
}
}  // namespace

std::optional<api_types::V1RoutePreparation> snapshot_route_preparation(
    const RouteSetState& state, RouteInstant created_at) {
  if (!state.preparation) return std::nullopt;
  const auto& preparation = *state.preparation;
  api_types::V1RoutePreparation out;
  for (const auto& [key, group] : state.groups) {
    if (!group.start_group) continue;
    if (!out.start_region) out.start_region = key;
    if (auto* ready = std::get_if<GroupReady>(&group.state); ready && session_alive(ready->session)) {
      out.start_ready = true;
    }
  }
  out.planned = preparation.planned;
  for (const auto& key : preparation.planned) {
    auto it = state.groups.find(key);
    if (it == state.groups.end()) continue;
    const auto& group = it->second;
    if (group.ready()) {
      out.ready.push_back(key);
    } else if (group.requested()) {
      out.pending.push_back(key);
    } else {
      auto failure = preparation.failures.find(key);
      out.failed.push_back(key + ": " +
                           (failure == preparation.failures.end() ? std::string("transport unavailable")
                                                                  : failure->second));
    }
  }
  out.started_ms = whole_milliseconds(elapsed_since(created_at, preparation.started_at));
  if (preparation.settled_at) {
    out.settled_ms = whole_milliseconds(elapsed_since(created_at, *preparation.settled_at));
  }
  return out;
}

std::optional<api_types::V1GroupRequest> group_request_status(const RouteRouting& routing,
                                                              const std::string& key,
                                                              const ExitGroup& group,
                                                              RouteInstant now) {
  const auto* requested = std::get_if<GroupRequested>(&group.state);
  if (!requested || requested->not_before > now) return std::nullopt;
  if (requested->seq == 0 && group.start_group) return std::nullopt;
  bool by_relay = routing.routes_by_exit_relay();
  api_types::V1GroupRequest out;
  out.seq = requested->seq;
  out.kind = group.exit_relay_id ? "replace" : "new";
  out.connecting = requested->connecting;
  out.exit_region_id = routing.region_alias(key).value_or(key);
  if (by_relay) out.exit_id = key;
  out.exit_relay_id = group.exit_relay_id;
  if (!out.exit_relay_id && by_relay) out.exit_relay_id = key;
  return out;
}

}  // namespace quorvan::v1_data_plane
