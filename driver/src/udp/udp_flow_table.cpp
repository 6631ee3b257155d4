// The flow table: a routed socket's endpoint and flow recorded at its connect, the flow's context
// set at the datagram layer outside the lock, and the flow ended when that context goes.

#include "udp_parts.hpp"

#include <algorithm>
#include <limits>

#include "driver/native_codes.hpp"
#include "endpoint_engine.hpp"
#include "route_store.hpp"

namespace quorvan::driver {

using namespace result;
using namespace status;
using namespace udp_detail;
using filtering::CalloutDecision;
using filtering::ClassifyValues;
using filtering::Layer;

void UdpFlowTable::gu_delete(Layer layer, std::uint32_t callout, std::uint64_t context) {
  if (context == 0) return;
  std::optional<UdpFlowRecord> ended;
  std::uint64_t scope_id = 0;
  {
    std::lock_guard guard(t_.lock_);
    for (auto& f : t_.flows_) {
      if (!f.used || f.context != context || f.state == 3) continue;
      const std::uint32_t family = f.tuple.family;
      if (gu_layer(G2U_ROLE_DATAGRAM, family) != layer ||
          t_.names_.callout_id(G2U_ROLE_DATAGRAM, family) != callout) {
        continue;
      }
      f.state = 3;
      f.closed = true;
      ended = f;
      scope_id = f.scope < kUdpScopes ? t_.scopes_[f.scope].id : 0;
    }
  }
  t_.signal();
  if (ended) t_.events_.flow(27, scope_id, flow_event(*ended), STATUS_SUCCESS, 0);
}

UdpEndpointRecord* UdpFlowTable::gu_endpoint_locked(UdpScopeSlot& s, std::uint64_t endpoint,
                                                    std::uint32_t socket_family, bool create) {
  UdpEndpointRecord* record = nullptr;
  for (auto& e : s.endpoints) {
    if (e.key == endpoint) record = &e;
  }
  if (record == nullptr && create &&
      t_.endpoint_sequence_ != std::numeric_limits<std::uint64_t>::max()) {
    for (auto& e : s.endpoints) {
      if (e.key != 0) continue;
      e = UdpEndpointRecord{endpoint, ++t_.endpoint_sequence_, false, false, 0, socket_family};
      record = &e;
      break;
    }
  }
  return record;
}

std::size_t UdpFlowTable::gu_take_flow_locked(std::size_t slot, const UdpTuple& tuple,
                                              std::uint64_t flow, const UdpEndpointRecord& record) {
  // The scope's own block first, then the shared half.
  std::size_t index = t_.flows_.size();
  for (std::size_t i = slot * kReservedFlows; i < (slot + 1) * kReservedFlows; ++i) {
    if (!t_.flows_[i].used) {
      index = i;
      break;
    }
  }
  for (std::size_t i = kSharedFlowsAt; index == t_.flows_.size() && i < t_.flows_.size(); ++i) {
    if (!t_.flows_[i].used) index = i;
  }
  if (index == t_.flows_.size()) return index;
  UdpFlowRecord& f = t_.flows_[index];
  f = UdpFlowRecord{};
  f.used = true;
  f.state = 1;
  f.flow = flow;
  f.context = ++t_.flow_sequence_;
  f.endpoint = record.key;
  f.endpoint_sequence = record.sequence;
  f.scope = slot;
  f.tuple = tuple;
  ++t_.scopes_[slot].flow_count;
  return index;
}

bool UdpFlowTable::gu_associate(std::size_t slot, const UdpTuple& tuple, std::uint64_t endpoint,
                                std::uint64_t flow, bool create, std::size_t& out,
                                std::uint32_t& reason) {
  reason = 1;
  if (endpoint == 0 || flow == 0 || (tuple.family != 4 && tuple.family != 6) ||
      (t_.family_ != 0 && t_.family_ != tuple.family) || slot >= kUdpScopes) {
    return false;
  }
  std::size_t index = t_.flows_.size();
  std::uint64_t context = 0;
  {
    std::lock_guard guard(t_.lock_);
    UdpScopeSlot& s = t_.scopes_[slot];
    if (t_.scope_family(s) != tuple.family) return false;
    reason = 2;
    if (t_.fenced_.load() || s.fenced || !t_.names_.datagram_ready(tuple.family)) return false;
    const std::uint32_t socket_family =
        tuple.socket_family != 0 ? tuple.socket_family : tuple.family;
    UdpEndpointRecord* record = gu_endpoint_locked(s, endpoint, socket_family, create);
    reason = 3;
    if (record == nullptr) return false;
    reason = 4;
    if (record->closed || record->family != socket_family) return false;
    for (std::size_t i = 0; i < t_.flows_.size(); ++i) {
      const UdpFlowRecord& f = t_.flows_[i];
      if (!f.used || f.scope != slot || f.flow != flow || f.state == 3) continue;
      reason = 5;
      if (f.endpoint != record->key || f.endpoint_sequence != record->sequence ||
          !(f.tuple == tuple)) {
        return false;
      }
      index = i;
    }
    const bool reused = index != t_.flows_.size();
    if (!reused) {
      reason = 6;
      if (!create || s.flow_count >= kMostFlowsPerScope ||
          t_.flow_sequence_ == std::numeric_limits<std::uint64_t>::max()) {
        return false;
      }
      index = gu_take_flow_locked(slot, tuple, flow, *record);
      if (index == t_.flows_.size()) return false;
    }
    UdpFlowRecord& f = t_.flows_[index];
    reason = 7;
    if (f.closed || (reused && f.state != 2)) return false;
    ++f.references;
    out = index;
    reason = 0;
    if (reused) return true;
    context = f.context;
  }
  // The flow's context at the datagram layer, outside the lock.
  const std::uint32_t association = t_.engine_.flow_associate_context(
      flow, *gu_layer(G2U_ROLE_DATAGRAM, tuple.family),
      t_.names_.callout_id(G2U_ROLE_DATAGRAM, tuple.family), context);
  const bool associated = association == filtering::error::kSuccess;
  bool usable = false;
  std::uint64_t scope_id = 0;
  UdpFlowRecord snapshot;
  {
    std::lock_guard guard(t_.lock_);
    UdpFlowRecord& f = t_.flows_[index];
    if (f.state == 1) {
      f.state = associated ? 2 : 3;
      if (!associated) f.closed = true;
    }
    usable = f.state == 2 && !f.closed && !t_.fenced_.load() && !t_.scopes_[slot].fenced &&
             t_.names_.datagram_ready(tuple.family);
    if (!usable) --f.references;
    scope_id = t_.scopes_[slot].id;
    snapshot = f;
  }
  t_.signal();
  t_.events_.flow(30, scope_id, flow_event(snapshot), association, usable ? 1 : 0);
  reason = usable ? 0 : 8;
  return usable;
}

}  // namespace quorvan::driver
