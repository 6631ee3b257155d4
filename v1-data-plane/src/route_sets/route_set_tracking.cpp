// The bounded memories of carried traffic: tracked destinations, flows and their peers, the
// regions that carried traffic, and the first forward and reply of each destination.

#include <cstring>

#include "v1_data_plane/route_sets/route_set.hpp"

namespace quorvan::v1_data_plane {

std::array<std::uint8_t, 17> peer_key(const api_types::IpAddress& address) {
  std::array<std::uint8_t, 17> key{};
  key[0] = address.v6 ? 1 : 0;
  std::memcpy(key.data() + 1, address.octets.data(), 16);
  return key;
}

api_types::IpAddress peer_address(const std::array<std::uint8_t, 17>& key) {
  api_types::IpAddress address;
  address.v6 = key[0] == 1;
  std::memcpy(address.octets.data(), key.data() + 1, 16);
  return address;
}

namespace {
void track(RouteSetState& state, const api_types::IpAddress& address, RouteInstant now) {
  auto it = state.tracked_destinations.find(address);
  if (it != state.tracked_destinations.end()) {
    it->second = now;
  } else if (state.tracked_destinations.size() < kTrackedDestinationLimit) {
    state.tracked_destinations.emplace(address, now);
  } else {
    state.tracking_limit = true;
  }
}
}  // namespace

void record_destination_observation(RouteSet& route_set, std::uint64_t flow_id,
                                    const std::string& region_key,
                                    const api_types::IpAddress& remote, std::uint8_t protocol) {
  auto address = normalize_destination(remote);
  auto now = route_set.clock->now();
  {
    auto locked = route_set.lock();
    auto& state = locked.state;
    track(state, address, now);
    if (!state.regions_used.contains(region_key)) state.regions_used.insert(region_key);
    if (state.selected_process) state.destination_processes[address] = *state.selected_process;
    auto key = peer_key(address);
    if (auto flow = state.flows.find(flow_id); flow != state.flows.end()) {
      auto& record = flow->second;
      if (record.region_key == region_key && record.protocol == protocol &&
          record.peers.size() < kFlowPeerLimit) {
        record.peers[key] = now;
      } else if (!record.peers.contains(key)) {
        state.tracking_limit = true;
      }
    } else if (state.flows.size() >= kFlowLimit) {
      state.tracking_limit = true;
    } else {
      FlowRecord record{region_key, {}, protocol};
      record.peers.emplace(key, now);
      state.flows.emplace(flow_id, std::move(record));
    }
  }
  route_set.notify_watchers();
}

namespace {
void mark_first(RouteSet& route_set, const api_types::IpAddress& remote,
                std::optional<RouteInstant> FirstContact::*field) {
  auto now = route_set.clock->now();
  auto address = normalize_destination(remote);
  auto locked = route_set.lock();
  auto it = locked->first_contacts.find(address);
  if (it != locked->first_contacts.end() && !(it->second.*field)) it->second.*field = now;
}
}  // namespace

void touch_destination(RouteSet& route_set, const api_types::IpAddress& remote) {
  mark_first(route_set, remote, &FirstContact::first_forward);
}

void mark_destination_replied(RouteSet& route_set, const api_types::IpAddress& remote) {
  mark_first(route_set, remote, &FirstContact::first_reply);
}

void retire_flow(RouteSet& route_set, std::uint64_t flow_id) {
  auto now = route_set.clock->now();
  {
    auto locked = route_set.lock();
    auto node = locked->flows.extract(flow_id);
    if (node) {
      for (const auto& [peer, seen] : node.mapped().peers) track(locked.state, peer_address(peer), now);
    }
  }
  route_set.notify_watchers();
}

std::vector<std::string> take_regions_used(RouteSet& route_set) {
  auto locked = route_set.lock();
  std::vector<std::string> keys(locked->regions_used.begin(), locked->regions_used.end());
  locked->regions_used.clear();
  return keys;
}

std::optional<ExitSessionHandle> flow_transport_offer(RouteSet& route_set, std::uint64_t flow_id) {
  auto locked = route_set.lock();
  auto flow = locked->flows.find(flow_id);
  if (flow == locked->flows.end()) return std::nullopt;
  auto group = locked->groups.find(flow->second.region_key);
  if (group == locked->groups.end()) return std::nullopt;
  if (auto* ready = std::get_if<GroupReady>(&group->second.state)) return ready->session;
  return std::nullopt;
}

}  // namespace quorvan::v1_data_plane
