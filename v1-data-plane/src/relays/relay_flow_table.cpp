/*
 * Keeps the books on a relay session's flows: which stream and datagram IDs are open, which are
 * retired, which resets are still owed and when a flow first sent to an address. Streams and
 * datagram flows share one ID space, so admission looks at both tables and at the retired IDs.
 * Closing a flow moves its ID to the retired set.
 */
#include "v1_data_plane/relays/relay_flow_table.hpp"

#include <algorithm>
#include <tuple>

namespace quorvan::v1_data_plane {

// Turns an IPv6 address of ten zero octets, two 0xFF octets and four more into the IPv4 address of
// those last four, keeping the port. Other addresses come back as they are.
api_types::SocketAddress canonical_address(const api_types::SocketAddress& address) {
  const auto& o = address.ip.octets;
  const bool mapped = address.ip.v6 &&
                      std::all_of(o.begin(), o.begin() + 10, [](auto b) { return b == 0; }) &&
                      o[10] == 0xFF && o[11] == 0xFF;
  if (!mapped) return address;
  return api_types::SocketAddress::ipv4({o[12], o[13], o[14], o[15]}, address.port);
}

// The returned pointer refers to the entry inside the table, so it must not be used after
// close_flow or drop_all has removed it.
base::Result<StreamFlow*> RelayFlowTable::admit_stream(std::uint64_t id, StreamFlow flow) {
  const bool in_use = streams_.count(id) != 0 || datagram_flows_.count(id) != 0 || retired(id);
  if (id == 0 || in_use || streams_.size() >= kMaxStreamFlows ||
      retired_.size() >= kMaxRetiredFlows) {
    return base::fail("flow ID reused or flow limit reached");
  }
  auto [it, added] = streams_.emplace(id, std::move(flow));
  return &it->second;
}

bool RelayFlowTable::admit_datagram_flow(std::uint64_t id) {
  if (id == 0 || streams_.count(id) != 0 || retired(id)) return false;
  // Tested before the limit, so a known flow still succeeds when the table is full.
  if (datagram_flows_.count(id) != 0) return true;
  if (datagram_flows_.size() >= kMaxDatagramFlows) return false;
  datagram_flows_.insert(id);
  return true;
}

bool RelayFlowTable::close_flow(std::uint64_t id, bool reset) {
  const bool was_stream = streams_.erase(id) != 0;
  const bool was_datagram = datagram_flows_.erase(id) != 0;
  if (!was_stream && !was_datagram) return false;
  retired_.insert(id);
  if (reset) pending_resets_.insert(id);
  return true;
}

StreamFlow* RelayFlowTable::stream(std::uint64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}

// Copies out at most the given number of IDs and leaves them owed.
std::vector<std::uint64_t> RelayFlowTable::pending_resets(std::size_t limit) const {
  std::vector<std::uint64_t> out;
  for (auto id : pending_resets_) {
    if (out.size() >= limit) break;
    out.push_back(id);
  }
  return out;
}

bool RelayFlowTable::address_less(const api_types::SocketAddress& a,
                                  const api_types::SocketAddress& b) {
  return std::tie(a.ip.v6, a.ip.octets, a.port, a.zone) <
         std::tie(b.ip.v6, b.ip.octets, b.port, b.zone);
}

bool RelayFlowTable::KeyLess::operator()(
    const std::pair<std::uint64_t, api_types::SocketAddress>& a,
    const std::pair<std::uint64_t, api_types::SocketAddress>& b) const {
  if (a.first != b.first) return a.first < b.first;
  return address_less(a.second, b.second);
}

// The first record for a flow and address wins, and at the record limit a new one is dropped
// silently. Both this and first_send use the canonical address, so a mapped and a plain IPv4 form
// meet in one record.
void RelayFlowTable::note_first_send(std::uint64_t flow, const api_types::SocketAddress& to,
                                     std::chrono::steady_clock::time_point at,
                                     std::uint64_t generation) {
  auto key = std::make_pair(flow, canonical_address(to));
  if (first_sends_.count(key) != 0 || first_sends_.size() >= kMaxFirstSendRecords) return;
  first_sends_.emplace(std::move(key), FirstSend{at, generation});
}

FirstSend* RelayFlowTable::first_send(std::uint64_t flow, const api_types::SocketAddress& from) {
  auto it = first_sends_.find(std::make_pair(flow, canonical_address(from)));
  return it == first_sends_.end() ? nullptr : &it->second;
}

void RelayFlowTable::drop_all() {
  streams_.clear();
  datagram_flows_.clear();
}

}  // namespace quorvan::v1_data_plane
