// The connect callout: a routed game's UDP connect is taken over when its scope routes and its
// flow is associated, else left direct (and the decline noted for admission); admission asks
// the same of a connect it sees.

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

void UdpConnects::gu_release(const ClassifyValues& v, std::size_t slot) {
  if (v.endpoint_id == 0 || slot >= kUdpScopes) return;
  {
    std::lock_guard guard(t_.lock_);
    UdpScopeSlot& s = t_.scopes_[slot];
    for (auto& e : s.endpoints) {
      if (e.key == v.endpoint_id) e.closed = true;
    }
    for (auto& f : t_.flows_) {
      if (f.used && f.scope == slot && f.endpoint == v.endpoint_id) f.closed = true;
    }
  }
  t_.signal();
}

CalloutDecision UdpConnects::gu_classify_connect(const ClassifyValues& v, std::size_t slot,
                                                 std::uint32_t filter_family,
                                                 std::uint64_t filter_id) {
  if (v.protocol != kUdp || v.remote_port == 0) return proceed();
  UdpConnectNote note;
  const CalloutDecision decision = gu_connect_decision(v, slot, filter_family, note);
  gu_connect_record(v, slot, filter_family, filter_id, decision, note);
  return decision;
}

CalloutDecision UdpConnects::gu_connect_decision(const ClassifyValues& v, std::size_t slot,
                                                 std::uint32_t filter_family,
                                                 UdpConnectNote& note) {
  // Already blocked by another filter: left as it is.
  if (v.action == filtering::kActionBlock) {
    note.code = 1;
    return proceed();
  }
  // Not a UDP connect to a public address: it goes on as if never looked at.
  {
    const std::uint32_t layer = layer_family(v.layer);
    Address remote{};
    std::copy(v.remote.begin(), v.remote.end(), remote.begin());
    const bool mapped = layer == 6 && mapped_v4(remote);
    if (mapped) remote = unmap(remote);
    if (!g2n_public(mapped ? 4 : layer, remote)) {
      note.code = 3;
      return proceed();
    }
  }
  // The write right already taken by another callout: a readable connect is left as it is
  // (declined while the scope routes); otherwise the block stands while the scope routes.
  if ((v.rights & filtering::kRightActionWrite) == 0) {
    note.code = 14;
    note.tuple = read_tuple(v, true);
    if (note.tuple) {
      note.decline = true;
      return proceed();
    }
    std::uint64_t deadline = 0;
    const std::uint32_t reason = t_.gu_deadline(slot, deadline, nullptr);
    if (reason == 2 || reason == 3 || reason == 6 || (reason == 1 && t_.gu_unrouted(slot))) {
      return proceed();
    }
    return block();
  }
  // A malformed connect keeps the default block.
  note.tuple = read_tuple(v, true);
  if (!note.tuple || (t_.family_ != 0 && note.tuple->family != t_.family_)) {
    note.code = 4;
    return block();
  }
  return gu_connect_in_scope(v, slot, filter_family, note);
}

CalloutDecision UdpConnects::gu_connect_in_scope(const ClassifyValues& v, std::size_t slot,
                                                 std::uint32_t filter_family,
                                                 UdpConnectNote& note) {
  const auto left_direct = [&](std::uint32_t why) {
    note.code = why;
    note.decline = true;
    return proceed();
  };
  const UdpTuple& t = *note.tuple;
  std::uint32_t scope_fam = 0;
  Bytes app;
  std::uint64_t id = 0;
  {
    std::lock_guard guard(t_.lock_);
    scope_fam = t_.scope_family(t_.scopes_[slot]);
    app = t_.scopes_[slot].app;
    id = t_.scopes_[slot].id;
  }
  // A datagram of another family passes; a socket of the wrong family is blocked.
  if (t.family != scope_fam) {
    note.code = 15;
    return proceed();
  }
  if (t.socket_family != filter_family) {
    note.code = 4;
    return block();
  }
  std::uint64_t deadline = 0;
  UdpScopePolicy policy;
  if (const std::uint32_t reason = t_.gu_deadline(slot, deadline, &policy); reason != 0) {
    return left_direct(256 * reason + 6);
  }
  // The compartment the scope's window listens in.
  std::uint32_t compartment = 0;
  {
    StoreRead read;
    if (t_.setup_.store->read_acquire(id, t_.setup_.driver, t_.setup_.service, read) == G2_OK &&
        read.row != nullptr) {
      compartment = read.row->body.policy.window.listening_compartment;
    }
    RouteStore::read_release(read);
  }
  if (compartment != t.compartment) return left_direct(7);
  if (v.app_id != app) return left_direct(8);
  if (v.flow_handle == 0 || v.endpoint_id == 0) return left_direct(10);
  std::size_t flow = 0;
  std::uint32_t reason = 0;
  const bool create = (v.flags & filtering::kConditionFlagIsReauthorize) == 0;
  if (!flow_table_.gu_associate(slot, t, v.endpoint_id, v.flow_handle, create, flow, reason)) {
    return left_direct(256 * reason + 11);
  }
  std::lock_guard guard(t_.lock_);
  const UdpScopeSlot& s = t_.scopes_[slot];
  UdpFlowRecord& f = t_.flows_[flow];
  --f.references;
  if (t_.setup_.now_ms() < deadline && !t_.fenced_.load() && !s.fenced &&
      t_.names_.datagram_ready(t.family) && f.state == 2 && !f.closed) {
    note.code = 13;
    return permit();
  }
  note.code = 12;
  note.decline = !t_.fenced_.load() && !s.fenced;
  return proceed();
}

void UdpConnects::gu_connect_record(const ClassifyValues& v, std::size_t slot,
                                    std::uint32_t filter_family, std::uint64_t filter_id,
                                    const CalloutDecision& decision, const UdpConnectNote& note) {
  DiagnosticEvent event;
  event.kind = 29;
  {
    std::lock_guard guard(t_.lock_);
    event.scope = slot < kUdpScopes ? t_.scopes_[slot].id : 0;
  }
  event.filter = filter_id;
  event.callout = t_.names_.callout_id(G2U_ROLE_AUTH, filter_family);
  event.layer = static_cast<std::uint16_t>(v.layer);
  event.endpoint = v.endpoint_id;
  event.flow = v.flow_handle;
  if (const auto& tuple = note.tuple) {
    event.local = tuple->local;
    event.remote = tuple->remote;
    event.local_port = tuple->local_port;
    event.remote_port = tuple->remote_port;
    event.compartment = tuple->compartment;
    event.family = tuple->family;
    event.observation_flags = tuple->remote_port != 0 ? 1 : 0;
  }
  record_classify_actions(event, v, decision);
  event.detail = note.code;
  t_.events_.record(event);
  if (note.decline && note.tuple && !t_.gu_unrouted(slot)) {
    event.kind = 32;
    event.detail = note.code | gu_decline(slot, v.endpoint_id, v.flow_handle, *note.tuple);
    t_.events_.record(event);
  }
}

std::uint32_t UdpConnects::gu_decline(std::size_t slot, std::uint64_t endpoint, std::uint64_t flow,
                                      const UdpTuple& tuple) {
  constexpr std::uint32_t kFlagInvalid = 0x8000000;
  std::lock_guard guard(t_.lock_);
  if (endpoint == 0 || slot >= kUdpScopes || !t_.scopes_[slot].used || t_.scopes_[slot].id == 0) {
    return kFlagInvalid;
  }
  return t_.declines_.note(t_.scopes_[slot].id, endpoint, flow, tuple, t_.setup_.now_ms(),
                           t_.scopes_[slot].decline_backoff_until);
}

std::uint32_t UdpConnects::admission(std::uint64_t scope, const ClassifyValues& v) {
  const auto tuple = read_tuple(v, true);
  if (scope == 0 || !tuple || v.endpoint_id == 0) return G2_NOT_VERIFIED;
  std::size_t slot = kUdpScopes;
  {
    std::lock_guard guard(t_.lock_);
    for (std::size_t i = 0; i < t_.scopes_.size(); ++i) {
      if (t_.scopes_[i].used && t_.scopes_[i].id == scope) slot = i;
    }
    if (slot == kUdpScopes) return G2_NOT_VERIFIED;
    const std::uint64_t now = t_.setup_.now_ms();
    if (now < t_.scopes_[slot].decline_backoff_until) return G2U_ADMISSION_DECLINED;
    if (t_.declines_.declined(scope, v.endpoint_id, v.flow_handle, *tuple, now)) {
      return G2U_ADMISSION_DECLINED;
    }
  }
  std::uint64_t deadline = 0;
  if (t_.gu_unrouted(slot) || t_.gu_deadline(slot, deadline) != 0) return G2_NOT_VERIFIED;
  std::lock_guard guard(t_.lock_);
  const UdpScopeSlot& s = t_.scopes_[slot];
  for (const UdpFlowRecord& f : t_.flows_) {
    if (!f.used || f.scope != slot || f.state != 2 || f.closed || f.flow != v.flow_handle ||
        f.endpoint != v.endpoint_id || !(f.tuple == *tuple)) {
      continue;
    }
    for (const UdpEndpointRecord& e : s.endpoints) {
      if (e.key == f.endpoint && e.sequence == f.endpoint_sequence && !e.closed) return G2_OK;
    }
  }
  return G2_NOT_VERIFIED;
}

}  // namespace quorvan::driver
