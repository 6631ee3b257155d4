#include "v1_client_service/udp_table.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>

#include "v1_data_plane/destination_policy.hpp"

namespace quorvan::v1_client_service {

namespace {

// A broken invariant of the caller or the table: no state is worth keeping after it.
[[noreturn]] void invariant_broken(const char* check) {
  std::fprintf(stderr, "UDP flow table invariant broken: %s\n", check);
  std::abort();
}

void mix(std::size_t& seed, std::size_t value) {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

template <class Bytes>
void mix_bytes(std::size_t& seed, const Bytes& bytes) {
  mix(seed, std::hash<std::string_view>{}(
                std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
}

using Placement = base::Result<UdpFlowPlacement, UdpFlowRefusal>;

// Steps shared by both placements; `open_id` gives the new flow's id or the refusal.
template <class OpenId>
Placement place(UdpFlowTable& table, const UdpCaptureBinding& binding, const UdpFlowKey& key,
                UdpOwnerContext owner, UdpInstant now, std::optional<std::uint64_t> previous,
                OpenId open_id) {
  const auto remote = capture_remote_socket(binding);
  if (!remote) return base::fail(UdpFlowRefusal::Malformed);
  const auto listed = table.socket_index.find(key);
  static const std::vector<std::uint64_t> kNone;
  const auto& list = listed == table.socket_index.end() ? kNone : listed->second;

  std::optional<std::uint64_t> chosen;
  bool spill = false;
  if (!previous) chosen = select_socket_flow(table.flows, list, *remote, now);
  if (!chosen) {
    const auto n = list.size();
    const auto group = table.group_counts.find(key.session_group);
    const std::uint64_t g = group == table.group_counts.end() ? 0 : group->second;
    const std::uint64_t t = table.flows.size();
    if (n > 0) {
      if (n >= kFlowsPerSocket) return base::fail(UdpFlowRefusal::TooManyRemotes);
      if (g >= kGroupSpillFlows || t >= kTableSpillFlows) {
        return base::fail(UdpFlowRefusal::SpillHeadroom);
      }
    } else if (g >= kGroupFirstFlows || t >= kTableFirstFlows) {
      return base::fail(UdpFlowRefusal::TooManySockets);
    }
    const std::optional<std::uint64_t> id = open_id();
    if (!id) return base::fail(UdpFlowRefusal::TooManySockets);
    table.socket_index[key].push_back(*id);
    ++table.group_counts[key.session_group];
    table.flows[*id] = UdpFlow{key, now, {}};
    if (previous) {
      const auto held = table.flows.find(*previous);
      if (held == table.flows.end()) invariant_broken("retained flow exists");
      const auto peer = held->second.peers.find(*remote);
      if (peer == held->second.peers.end()) invariant_broken("retained peer exists");
      if (udp_peer_idle(peer->second.last_activity, now)) {
        held->second.peers.erase(peer);
      } else {
        peer->second.closed = true;
      }
    }
    spill = n > 0;
    chosen = id;
  }
  const auto flow = table.flows.find(*chosen);
  if (flow == table.flows.end()) invariant_broken("placed flow exists");
  flow->second.last_activity = now;
  flow->second.peers.insert_or_assign(*remote, UdpFlowPeer{std::move(owner), now, binding, false});
  return UdpFlowPlacement{*remote, *chosen, spill};
}

}  // namespace

bool operator==(const UdpFlowKey& a, const UdpFlowKey& b) {
  if (a.family != b.family || a.local_address != b.local_address ||
      a.local_port != b.local_port || a.session_group != b.session_group || a.kind != b.kind) {
    return false;
  }
  if (a.kind == UdpFlowKind::development) return true;
  return a.route_identity == b.route_identity && a.scope == b.scope;
}

std::size_t UdpFlowKeyHash::operator()(const UdpFlowKey& key) const {
  std::size_t seed = 0;
  mix_bytes(seed, key.local_address);
  mix(seed, key.local_port);
  mix(seed, key.session_group);
  mix(seed, key.family);
  mix(seed, static_cast<std::size_t>(key.kind));
  if (key.kind == UdpFlowKind::relay_association) {
    mix_bytes(seed, key.route_identity);
    mix(seed, key.scope.key_a);
    mix(seed, key.scope.key_b);
    mix(seed, key.scope.generation);
  }
  return seed;
}

std::size_t SocketAddressHash::operator()(const api_types::SocketAddress& socket) const {
  std::size_t seed = socket.ip.v6 ? 6 : 4;
  mix_bytes(seed, socket.ip.octets);
  mix(seed, socket.port);
  mix(seed, socket.zone);
  return seed;
}

std::string_view udp_flow_refusal_name(UdpFlowRefusal refusal) {
  switch (refusal) {
    case UdpFlowRefusal::Malformed: return "Malformed";
    case UdpFlowRefusal::TooManySockets: return "TooManySockets";
    case UdpFlowRefusal::TooManyRemotes: return "TooManyRemotes";
    case UdpFlowRefusal::SpillHeadroom: return "SpillHeadroom";
  }
  return "Malformed";
}

bool udp_peer_idle(UdpInstant last_activity, UdpInstant now) {
  return now > last_activity && now - last_activity >= kPeerIdle;
}

bool udp_peer_live(UdpInstant last_activity, UdpInstant now) {
  return now <= last_activity || now - last_activity < kPeerLive;
}

std::optional<std::uint64_t> select_socket_flow(std::unordered_map<std::uint64_t, UdpFlow>& flows,
                                                const std::vector<std::uint64_t>& socket_flows,
                                                const api_types::SocketAddress& remote,
                                                UdpInstant now) {
  for (const auto id : socket_flows) {
    const auto flow = flows.find(id);
    if (flow == flows.end()) invariant_broken("indexed flow exists");
    const auto peer = flow->second.peers.find(remote);
    if (peer == flow->second.peers.end()) continue;
    if (udp_peer_idle(peer->second.last_activity, now)) {
      flow->second.peers.erase(peer);
      continue;
    }
    if (!peer->second.closed) return id;
  }
  for (const auto id : socket_flows) {
    const auto flow = flows.find(id);
    if (flow == flows.end()) invariant_broken("indexed flow exists");
    auto& peers = flow->second.peers;
    if (peers.size() >= kPeersPerFlow) {
      std::erase_if(peers, [&](const auto& entry) {
        return udp_peer_idle(entry.second.last_activity, now);
      });
      if (peers.size() >= kPeersPerFlow) continue;
    }
    if (peers.contains(remote)) continue;
    return id;
  }
  return std::nullopt;
}

Placement place_udp_flow(UdpFlowTable& table, const UdpCaptureBinding& binding,
                         const UdpFlowKey& key, UdpOwnerContext owner, UdpInstant now,
                         std::optional<std::uint64_t> previous_flow,
                         std::uint64_t& flow_id_counter, std::uint64_t& issued_id_floor) {
  return place(table, binding, key, std::move(owner), now, previous_flow,
               [&]() -> std::optional<std::uint64_t> {
                 if (flow_id_counter == std::numeric_limits<std::uint64_t>::max()) {
                   return std::nullopt;
                 }
                 const auto old = flow_id_counter;
                 flow_id_counter = old + 1;
                 if (old < issued_id_floor) return std::nullopt;
                 issued_id_floor = flow_id_counter;
                 return flow_id_counter;
               });
}

Placement place_dev_udp_flow(UdpFlowTable& table, const UdpCaptureBinding& binding,
                             const UdpFlowKey& key, UdpOwnerContext owner, UdpInstant now,
                             std::optional<std::uint64_t> previous_flow, bool& new_id_required,
                             std::optional<std::uint64_t> offered_flow_id) {
  return place(table, binding, key, std::move(owner), now, previous_flow,
               [&]() -> std::optional<std::uint64_t> {
                 new_id_required = true;
                 return offered_flow_id;
               });
}

void remove_udp_flow(UdpFlowTable& table, std::uint64_t flow_id) {
  const auto found = table.flows.find(flow_id);
  if (found == table.flows.end()) return;
  UdpFlow flow = std::move(found->second);
  table.flows.erase(found);
  if (const auto group = table.group_counts.find(flow.key.session_group);
      group != table.group_counts.end()) {
    if (--group->second == 0) table.group_counts.erase(group);
  }
  if (const auto listed = table.socket_index.find(flow.key); listed != table.socket_index.end()) {
    auto& list = listed->second;
    if (std::find(list.begin(), list.end(), flow_id) != list.end()) {
      std::erase(list, flow_id);
      if (list.empty()) table.socket_index.erase(listed);
    }
  }
}

const UdpCaptureBinding* find_live_dev_peer(const UdpFlowTable& table, std::uint64_t flow_id,
                                            const api_types::SocketAddress& remote,
                                            UdpInstant now) {
  const auto flow = table.flows.find(flow_id);
  if (flow == table.flows.end() || flow->second.key.kind != UdpFlowKind::development) {
    return nullptr;
  }
  const auto peer = flow->second.peers.find(v1_data_plane::unmap_ipv4_socket(remote));
  if (peer == flow->second.peers.end()) return nullptr;
  if (!udp_peer_live(peer->second.last_activity, now)) return nullptr;
  return &peer->second.binding;
}

}  // namespace quorvan::v1_client_service
