// The UDP module's datagram path: the classify callouts take a routed game's UDP socket over at
// its connect, absorb its outbound datagrams into the scope's capture queue and let through only
// the injected replies that answer an outstanding inject request; the worker carries out the
// route service's read, select and inject requests and reaps what expired. Table changes happen
// under the module lock; the engine is called outside it, with a reference held on the record.

#include <algorithm>
#include <chrono>
#include <limits>
#include <set>

#include "driver/native_codes.hpp"
#include "endpoint_engine.hpp"
#include "route_store.hpp"
#include "udp_module.hpp"

namespace quorvan::driver {

using namespace result;
using namespace status;
using filtering::CalloutDecision;
using filtering::ClassifyValues;
using filtering::Layer;

namespace {

// A flow record as its diagnostic event names it.
template <class Flow>
UdpFlowEvent flow_event(const Flow& flow) {
  return {flow.endpoint, flow.flow, flow.endpoint_sequence, flow.context, &flow.tuple};
}

constexpr std::uint8_t kUdp = 17;
constexpr std::uint32_t STATUS_NO_MORE_ENTRIES = 0x8000001A;
constexpr std::uint32_t STATUS_BUFFER_TOO_SMALL = 0xC0000023;

constexpr std::size_t kFlows = 4096;
constexpr std::size_t kReservedFlows = 32;  // per scope slot, then the shared half
constexpr std::size_t kSharedFlowsAt = kUdpScopes * kReservedFlows;
constexpr std::uint32_t kMostFlowsPerScope = 1024;
constexpr std::size_t kCaptureEntries = 128;                         // per scope
constexpr std::size_t kReplySlotsAt = kUdpScopes * kCaptureEntries;  // 8192 + flow slot
constexpr std::size_t kSpareSlotsAt = kReplySlotsAt + kFlows;        // 12288 + 2 × scope
constexpr std::uint64_t kMostQueuedBytes = 1048576;
constexpr std::uint64_t kMostDeadlineMs = 10000;
constexpr std::size_t kMostRequestBytes = 65795;
constexpr auto kWorkerPeriod = std::chrono::milliseconds(100);

CalloutDecision proceed() {
  return {};
}
CalloutDecision absorb() {
  CalloutDecision d;
  d.kind = CalloutDecision::Kind::block;
  d.absorb = true;
  return d;
}
CalloutDecision block() {
  CalloutDecision d;
  d.kind = CalloutDecision::Kind::block;
  return d;
}
CalloutDecision permit() {
  CalloutDecision d;
  d.kind = CalloutDecision::Kind::permit;
  return d;
}

std::uint32_t layer_family(Layer layer) {
  switch (layer) {
    case Layer::auth_connect_v4:
    case Layer::datagram_data_v4:
    case Layer::resource_release_v4:
      return 4;
    case Layer::auth_connect_v6:
    case Layer::datagram_data_v6:
    case Layer::resource_release_v6:
      return 6;
    default:
      return 0;
  }
}

bool mapped_v4(const Address& a) {
  return std::all_of(a.begin(), a.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
         a[10] == 0xFF && a[11] == 0xFF;
}
bool zero(const Address& a) {
  return std::all_of(a.begin(), a.end(), [](std::uint8_t b) { return b == 0; });
}
Address unmap(const Address& a) {
  Address out{};
  std::copy(a.begin() + 12, a.end(), out.begin());
  return out;
}

// The tuple of a classify at the connect or datagram layer.
std::optional<UdpTuple> read_tuple(const ClassifyValues& v, bool normalize) {
  const std::uint32_t family = layer_family(v.layer);
  if (family == 0 || v.protocol != kUdp || v.local_port == 0 || v.remote_port == 0) {
    return std::nullopt;
  }
  UdpTuple t;
  std::copy(v.local.begin(), v.local.end(), t.local.begin());
  std::copy(v.remote.begin(), v.remote.end(), t.remote.begin());
  t.local_port = v.local_port;
  t.remote_port = v.remote_port;
  t.compartment = v.compartment;
  t.interface_index = v.interface_index;
  t.subinterface_index = v.subinterface_index;
  t.direction = v.direction;
  t.family = family;
  if (family == 6 && !normalize && mapped_v4(t.remote)) return std::nullopt;
  if (normalize && !g2u_normalize(t, family)) return std::nullopt;
  return t;
}

UdpScopePolicy policy_of(const StorePrepare& body) {
  const Epw1& w = body.policy.window;
  UdpScopePolicy p;
  p.family = w.listening_family;
  p.scope = w.scope;
  p.policy = w.policy;
  p.values = {w.policy_value_2, w.policy_value_4, w.policy_value_5, w.session_value, w.listener};
  p.driver = w.driver;
  p.service = w.service;
  p.application = w.app;
  p.default_exit = w.target_key;
  for (std::uint32_t i = 0; i < body.policy.target_count && i < kUdpTargets; ++i) {
    p.target_exits.push_back(body.policy.targets[i].key);
  }
  return p;
}

}  // namespace

bool g2u_normalize(UdpTuple& t, std::uint32_t family) {
  t.socket_family = family;
  t.socket_local = t.local;
  t.socket_remote = t.remote;
  if (family != 6) return true;
  if (mapped_v4(t.remote)) {
    if (!mapped_v4(t.local) && !zero(t.local)) return false;
    t.local = mapped_v4(t.local) ? unmap(t.local) : Address{};
    t.remote = unmap(t.remote);
    t.family = 4;
    return true;
  }
  return !mapped_v4(t.local);
}

std::uint16_t gu_udp_checksum(std::uint32_t family, const Address& source,
                              const Address& destination, ByteView datagram) {
  std::uint32_t sum = 0;
  const auto add = [&](const std::uint8_t* bytes, std::size_t n) {
    for (std::size_t i = 0; i + 1 < n; i += 2)
      sum += static_cast<std::uint32_t>(bytes[i] << 8 | bytes[i + 1]);
    if (n % 2 != 0) sum += static_cast<std::uint32_t>(bytes[n - 1] << 8);
  };
  const std::size_t address = family == 6 ? 16 : 4;
  add(source.data(), address);
  add(destination.data(), address);
  const auto length = static_cast<std::uint16_t>(datagram.size());
  const std::uint8_t pseudo[4] = {0, 17, static_cast<std::uint8_t>(length >> 8),
                                  static_cast<std::uint8_t>(length & 0xFF)};
  add(pseudo, sizeof pseudo);
  add(datagram.data(), datagram.size());
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  const auto checksum = static_cast<std::uint16_t>(~sum & 0xFFFF);
  return checksum == 0 ? 0xFFFF : checksum;
}

// ---- Classify -------------------------------------------------------------------------------

CalloutDecision UdpModule::gu_classify(const ClassifyValues& v, const filtering::Filter& filter) {
  // The role from the filter.
  std::uint32_t role = 0, family = 0;
  std::size_t slot = kUdpScopes;
  {
    std::lock_guard guard(lock_);
    for (const std::uint32_t f : {4u, 6u}) {
      if (names_.serves(f) && names_.datagram_id(f) != 0 &&
          filter.filter_id == names_.datagram_id(f)) {
        role = G2U_ROLE_DATAGRAM;
        family = f;
      }
    }
    for (std::size_t i = 0; role == 0 && i < scopes_.size(); ++i) {
      const Scope& s = scopes_[i];
      if (!s.used) continue;
      for (std::size_t k = 0; k < s.filter.size(); ++k) {
        if (s.filter[k] == 0 || s.filter[k] != filter.filter_id) continue;
        role = k % 2 == 0 ? G2U_ROLE_AUTH : G2U_ROLE_RELEASE;
        family = k >= 2 ? 6 : scope_family(s);
        slot = i;
      }
    }
  }
  if (role == G2U_ROLE_DATAGRAM) return gu_classify_datagram(v, family);
  if (role == G2U_ROLE_AUTH) return gu_classify_connect(v, slot, family, filter.filter_id);
  if (role == G2U_ROLE_RELEASE) gu_release(v, slot);
  return proceed();
}

void UdpModule::gu_release(const ClassifyValues& v, std::size_t slot) {
  if (v.endpoint_id == 0 || slot >= kUdpScopes) return;
  {
    std::lock_guard guard(lock_);
    Scope& s = scopes_[slot];
    for (auto& e : s.endpoints) {
      if (e.key == v.endpoint_id) e.closed = true;
    }
    for (auto& f : flows_) {
      if (f.used && f.scope == slot && f.endpoint == v.endpoint_id) f.closed = true;
    }
  }
  signal();
}

CalloutDecision UdpModule::gu_classify_connect(const ClassifyValues& v, std::size_t slot,
                                               std::uint32_t filter_family,
                                               std::uint64_t filter_id) {
  if (v.protocol != kUdp || v.remote_port == 0) return proceed();
  ConnectNote note;
  const CalloutDecision decision = gu_connect_decision(v, slot, filter_family, note);
  gu_connect_record(v, slot, filter_family, filter_id, decision, note);
  return decision;
}

CalloutDecision UdpModule::gu_connect_decision(const ClassifyValues& v, std::size_t slot,
                                               std::uint32_t filter_family, ConnectNote& note) {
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
    const std::uint32_t reason = gu_deadline(slot, deadline, nullptr);
    if (reason == 2 || reason == 3 || reason == 6 || (reason == 1 && gu_unrouted(slot))) {
      return proceed();
    }
    return block();
  }
  // A malformed connect keeps the default block.
  note.tuple = read_tuple(v, true);
  if (!note.tuple || (family_ != 0 && note.tuple->family != family_)) {
    note.code = 4;
    return block();
  }
  return gu_connect_in_scope(v, slot, filter_family, note);
}

CalloutDecision UdpModule::gu_connect_in_scope(const ClassifyValues& v, std::size_t slot,
                                               std::uint32_t filter_family, ConnectNote& note) {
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
    std::lock_guard guard(lock_);
    scope_fam = scope_family(scopes_[slot]);
    app = scopes_[slot].app;
    id = scopes_[slot].id;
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
  if (const std::uint32_t reason = gu_deadline(slot, deadline, &policy); reason != 0) {
    return left_direct(256 * reason + 6);
  }
  // The compartment the scope's window listens in.
  std::uint32_t compartment = 0;
  {
    StoreRead read;
    if (setup_.store->read_acquire(id, setup_.driver, setup_.service, read) == G2_OK &&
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
  if (!gu_associate(slot, t, v.endpoint_id, v.flow_handle, create, flow, reason)) {
    return left_direct(256 * reason + 11);
  }
  std::lock_guard guard(lock_);
  const Scope& s = scopes_[slot];
  FlowRecord& f = flows_[flow];
  --f.references;
  if (setup_.now_ms() < deadline && !fenced_.load() && !s.fenced &&
      names_.datagram_ready(t.family) && f.state == 2 && !f.closed) {
    note.code = 13;
    return permit();
  }
  note.code = 12;
  note.decline = !fenced_.load() && !s.fenced;
  return proceed();
}

void UdpModule::gu_connect_record(const ClassifyValues& v, std::size_t slot,
                                  std::uint32_t filter_family, std::uint64_t filter_id,
                                  const CalloutDecision& decision, const ConnectNote& note) {
  DiagnosticEvent event;
  event.kind = 29;
  {
    std::lock_guard guard(lock_);
    event.scope = slot < kUdpScopes ? scopes_[slot].id : 0;
  }
  event.filter = filter_id;
  event.callout = names_.callout_id(G2U_ROLE_AUTH, filter_family);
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
  events_.record(event);
  if (note.decline && note.tuple && !gu_unrouted(slot)) {
    event.kind = 32;
    event.detail = note.code | gu_decline(slot, v.endpoint_id, v.flow_handle, *note.tuple);
    events_.record(event);
  }
}

CalloutDecision UdpModule::gu_classify_datagram(const ClassifyValues& v, std::uint32_t family) {
  // 1, 2. A datagram this module injected reaches the socket only as the answer it was sent as.
  if (v.injection_handle != 0 && v.injection_handle == injection_handle(family)) {
    const auto tuple = read_tuple(v, false);
    if (tuple && layer_family(v.layer) == family &&
        gu_receive_check(v.injection_context, v.flow_context, *tuple, v)) {
      return proceed();
    }
    return absorb();
  }
  if (v.flow_context == 0) return proceed();
  std::size_t index = flows_.size();
  {
    std::lock_guard guard(lock_);
    for (std::size_t i = 0; i < flows_.size(); ++i) {
      if (flows_[i].used && flows_[i].context == v.flow_context) index = i;
    }
    if (index == flows_.size()) return proceed();
    FlowRecord& f = flows_[index];
    if (f.state == 1) return absorb();
    if (f.state != 2 || f.closed) return proceed();
    ++f.references;
  }
  struct Reference {
    UdpModule& m;
    std::size_t i;
    ~Reference() {
      std::lock_guard guard(m.lock_);
      --m.flows_[i].references;
    }
  } reference{*this, index};
  FlowRecord copy;
  {
    std::lock_guard guard(lock_);
    copy = flows_[index];
  }
  // Anything not exactly this flow's datagram is dropped.
  const auto tuple = read_tuple(v, false);
  if (!tuple || tuple->family != family || (family_ != 0 && family_ != family) ||
      v.flow_handle != copy.flow || v.endpoint_id != copy.endpoint ||
      (v.rights & filtering::kRightActionWrite) == 0 || v.action == filtering::kActionBlock) {
    return absorb();
  }
  // A scope that ended lets its game's datagrams go direct.
  std::uint64_t deadline = 0;
  UdpScopePolicy policy;
  const std::uint32_t reason = gu_deadline(copy.scope, deadline, &policy);
  if (reason == 2 || reason == 3 || reason == 6 || (reason == 1 && gu_unrouted(copy.scope))) {
    return proceed();
  }
  if (reason != 0) return absorb();
  // Only the flow's own outbound datagrams to its public remote are captured.
  const UdpTuple& t = *tuple;
  if (t.direction == 0 && t.family == copy.tuple.family && t.local_port == copy.tuple.local_port &&
      t.remote_port == copy.tuple.remote_port && t.compartment == copy.tuple.compartment &&
      t.remote == copy.tuple.remote && g2n_public(t.family, t.remote)) {
    gu_capture(index, t, v.packet, policy, deadline);
  }
  return absorb();
}

void UdpModule::gu_delete(Layer layer, std::uint32_t callout, std::uint64_t context) {
  if (context == 0) return;
  std::optional<FlowRecord> ended;
  std::uint64_t scope_id = 0;
  {
    std::lock_guard guard(lock_);
    for (auto& f : flows_) {
      if (!f.used || f.context != context || f.state == 3) continue;
      const std::uint32_t family = f.tuple.family;
      if (gu_layer(G2U_ROLE_DATAGRAM, family) != layer ||
          names_.callout_id(G2U_ROLE_DATAGRAM, family) != callout) {
        continue;
      }
      f.state = 3;
      f.closed = true;
      ended = f;
      scope_id = f.scope < kUdpScopes ? scopes_[f.scope].id : 0;
    }
  }
  signal();
  if (ended) events_.flow(27, scope_id, flow_event(*ended), STATUS_SUCCESS, 0);
}

UdpModule::EndpointRecord* UdpModule::gu_endpoint_locked(Scope& s, std::uint64_t endpoint,
                                                         std::uint32_t socket_family, bool create) {
  EndpointRecord* record = nullptr;
  for (auto& e : s.endpoints) {
    if (e.key == endpoint) record = &e;
  }
  if (record == nullptr && create &&
      endpoint_sequence_ != std::numeric_limits<std::uint64_t>::max()) {
    for (auto& e : s.endpoints) {
      if (e.key != 0) continue;
      e = EndpointRecord{endpoint, ++endpoint_sequence_, false, false, 0, socket_family};
      record = &e;
      break;
    }
  }
  return record;
}

std::size_t UdpModule::gu_take_flow_locked(std::size_t slot, const UdpTuple& tuple,
                                           std::uint64_t flow, const EndpointRecord& record) {
  // The scope's own block first, then the shared half.
  std::size_t index = flows_.size();
  for (std::size_t i = slot * kReservedFlows; i < (slot + 1) * kReservedFlows; ++i) {
    if (!flows_[i].used) {
      index = i;
      break;
    }
  }
  for (std::size_t i = kSharedFlowsAt; index == flows_.size() && i < flows_.size(); ++i) {
    if (!flows_[i].used) index = i;
  }
  if (index == flows_.size()) return index;
  FlowRecord& f = flows_[index];
  f = FlowRecord{};
  f.used = true;
  f.state = 1;
  f.flow = flow;
  f.context = ++flow_sequence_;
  f.endpoint = record.key;
  f.endpoint_sequence = record.sequence;
  f.scope = slot;
  f.tuple = tuple;
  ++scopes_[slot].flow_count;
  return index;
}

bool UdpModule::gu_associate(std::size_t slot, const UdpTuple& tuple, std::uint64_t endpoint,
                             std::uint64_t flow, bool create, std::size_t& out,
                             std::uint32_t& reason) {
  reason = 1;
  if (endpoint == 0 || flow == 0 || (tuple.family != 4 && tuple.family != 6) ||
      (family_ != 0 && family_ != tuple.family) || slot >= kUdpScopes) {
    return false;
  }
  std::size_t index = flows_.size();
  std::uint64_t context = 0;
  {
    std::lock_guard guard(lock_);
    Scope& s = scopes_[slot];
    if (scope_family(s) != tuple.family) return false;
    reason = 2;
    if (fenced_.load() || s.fenced || !names_.datagram_ready(tuple.family)) return false;
    const std::uint32_t socket_family =
        tuple.socket_family != 0 ? tuple.socket_family : tuple.family;
    EndpointRecord* record = gu_endpoint_locked(s, endpoint, socket_family, create);
    reason = 3;
    if (record == nullptr) return false;
    reason = 4;
    if (record->closed || record->family != socket_family) return false;
    for (std::size_t i = 0; i < flows_.size(); ++i) {
      const FlowRecord& f = flows_[i];
      if (!f.used || f.scope != slot || f.flow != flow || f.state == 3) continue;
      reason = 5;
      if (f.endpoint != record->key || f.endpoint_sequence != record->sequence ||
          !(f.tuple == tuple)) {
        return false;
      }
      index = i;
    }
    const bool reused = index != flows_.size();
    if (!reused) {
      reason = 6;
      if (!create || s.flow_count >= kMostFlowsPerScope ||
          flow_sequence_ == std::numeric_limits<std::uint64_t>::max()) {
        return false;
      }
      index = gu_take_flow_locked(slot, tuple, flow, *record);
      if (index == flows_.size()) return false;
    }
    FlowRecord& f = flows_[index];
    reason = 7;
    if (f.closed || (reused && f.state != 2)) return false;
    ++f.references;
    out = index;
    reason = 0;
    if (reused) return true;
    context = f.context;
  }
  // The flow's context at the datagram layer, outside the lock.
  const std::uint32_t association =
      engine_.flow_associate_context(flow, *gu_layer(G2U_ROLE_DATAGRAM, tuple.family),
                                     names_.callout_id(G2U_ROLE_DATAGRAM, tuple.family), context);
  const bool associated = association == filtering::error::kSuccess;
  bool usable = false;
  std::uint64_t scope_id = 0;
  FlowRecord snapshot;
  {
    std::lock_guard guard(lock_);
    FlowRecord& f = flows_[index];
    if (f.state == 1) {
      f.state = associated ? 2 : 3;
      if (!associated) f.closed = true;
    }
    usable = f.state == 2 && !f.closed && !fenced_.load() && !scopes_[slot].fenced &&
             names_.datagram_ready(tuple.family);
    if (!usable) --f.references;
    scope_id = scopes_[slot].id;
    snapshot = f;
  }
  signal();
  events_.flow(30, scope_id, flow_event(snapshot), association, usable ? 1 : 0);
  reason = usable ? 0 : 8;
  return usable;
}

std::uint32_t UdpModule::gu_decline(std::size_t slot, std::uint64_t endpoint, std::uint64_t flow,
                                    const UdpTuple& tuple) {
  constexpr std::uint32_t kFlagInvalid = 0x8000000;
  std::lock_guard guard(lock_);
  if (endpoint == 0 || slot >= kUdpScopes || !scopes_[slot].used || scopes_[slot].id == 0) {
    return kFlagInvalid;
  }
  return declines_.note(scopes_[slot].id, endpoint, flow, tuple, setup_.now_ms(),
                        scopes_[slot].decline_backoff_until);
}

std::uint32_t UdpModule::admission(std::uint64_t scope, const ClassifyValues& v) {
  const auto tuple = read_tuple(v, true);
  if (scope == 0 || !tuple || v.endpoint_id == 0) return G2_NOT_VERIFIED;
  std::size_t slot = kUdpScopes;
  {
    std::lock_guard guard(lock_);
    for (std::size_t i = 0; i < scopes_.size(); ++i) {
      if (scopes_[i].used && scopes_[i].id == scope) slot = i;
    }
    if (slot == kUdpScopes) return G2_NOT_VERIFIED;
    const std::uint64_t now = setup_.now_ms();
    if (now < scopes_[slot].decline_backoff_until) return G2U_ADMISSION_DECLINED;
    if (declines_.declined(scope, v.endpoint_id, v.flow_handle, *tuple, now)) {
      return G2U_ADMISSION_DECLINED;
    }
  }
  std::uint64_t deadline = 0;
  if (gu_unrouted(slot) || gu_deadline(slot, deadline) != 0) return G2_NOT_VERIFIED;
  std::lock_guard guard(lock_);
  const Scope& s = scopes_[slot];
  for (const FlowRecord& f : flows_) {
    if (!f.used || f.scope != slot || f.state != 2 || f.closed || f.flow != v.flow_handle ||
        f.endpoint != v.endpoint_id || !(f.tuple == *tuple)) {
      continue;
    }
    for (const EndpointRecord& e : s.endpoints) {
      if (e.key == f.endpoint && e.sequence == f.endpoint_sequence && !e.closed) return G2_OK;
    }
  }
  return G2_NOT_VERIFIED;
}

bool UdpModule::gu_unrouted(std::size_t slot) const {
  std::lock_guard guard(lock_);
  return fenced_.load() || slot >= kUdpScopes || !scopes_[slot].used || scopes_[slot].fenced;
}

std::uint32_t UdpModule::gu_deadline(std::size_t slot, std::uint64_t& deadline,
                                     UdpScopePolicy* policy) {
  const std::uint64_t start = setup_.now_ms();
  deadline = 0;
  std::uint64_t scope = 0;
  {
    std::lock_guard guard(lock_);
    if (fenced_.load() || slot >= kUdpScopes || !scopes_[slot].used || !scopes_[slot].published ||
        scopes_[slot].fenced) {
      return 1;
    }
    scope = scopes_[slot].id;
  }
  StoreRead read;
  struct Release {
    StoreRead& read;
    ~Release() { RouteStore::read_release(read); }
  } release{read};
  if (setup_.store->read_acquire(scope, setup_.driver, setup_.service, read) != G2_OK ||
      read.row == nullptr) {
    return 2;
  }
  std::uint64_t token = 0, grant = 0;
  std::uint32_t remaining = 0;
  if (setup_.store->read_grant(read, Requester{setup_.owner_process, setup_.owner_file}, start,
                               token, grant, remaining) != G2_OK) {
    return 3;
  }
  if (token != read.row->body.policy.window.policy || grant == 0) return 4;
  deadline = start + std::min<std::uint64_t>(remaining, kMostDeadlineMs);
  if (policy != nullptr) *policy = policy_of(read.row->body);
  return setup_.now_ms() >= deadline ? 6 : 0;
}

// ---- Capture --------------------------------------------------------------------------------

void UdpModule::gu_bind_target(const Scope& scope, UdpHeader& h, const UdpScopePolicy& p) const {
  if (p.target_exits.empty()) return;
  h.target_flags = kUdpTargetsUnbound;
  h.target_index = 0;
  h.physical_exit = p.default_exit;
  for (const auto& e : scope.endpoints) {
    if (e.key == h.endpoint && e.sequence == h.endpoint_sequence && !e.closed && e.bound &&
        e.target < p.target_exits.size()) {
      h.target_flags = kUdpTargetBound;
      h.target_index = e.target;
      h.physical_exit = p.target_exits[e.target];
    }
  }
}

void UdpModule::gu_capture(std::size_t flow, const UdpTuple& t, ByteView datagram,
                           const UdpScopePolicy& policy, std::uint64_t deadline) {
  std::size_t slot = 0;
  {
    // One capture per scope at a time.
    std::lock_guard guard(lock_);
    slot = flows_[flow].scope;
    if (scopes_[slot].capture_busy) {
      events_.datagram(19, scopes_[slot].id, nullptr, status::STATUS_DEVICE_BUSY, 1);
      return;
    }
    scopes_[slot].capture_busy = true;
  }
  struct Busy {
    UdpModule& m;
    std::size_t s;
    ~Busy() {
      {
        std::lock_guard guard(m.lock_);
        m.scopes_[s].capture_busy = false;
      }
      m.signal();
    }
  } busy{*this, slot};
  // The datagram's own UDP header must be this flow's.
  const std::size_t n = datagram.size();
  if (n < 8 || n > 65515) return;
  const auto u16 = [&](std::size_t at) {
    return static_cast<std::uint16_t>(datagram[at] << 8 | datagram[at + 1]);
  };
  if (u16(4) != n || u16(0) != t.local_port || u16(2) != t.remote_port) return;
  const std::uint64_t now = setup_.now_ms();
  // Room in the scope's queue, then one entry.
  std::lock_guard guard(lock_);
  Scope& s = scopes_[slot];
  const FlowRecord& f = flows_[flow];
  if (fenced_.load() || s.fenced || f.closed || f.state != 2 || now >= deadline ||
      s.queued + 1 > kCaptureEntries || s.queued_bytes + (n - 8) > kMostQueuedBytes ||
      capture_sequence_ == std::numeric_limits<std::uint64_t>::max()) {
    events_.flow(19, s.id, flow_event(f), status::STATUS_INSUFFICIENT_RESOURCES, 2);
    return;
  }
  Entry* entry = nullptr;
  for (std::size_t i = slot * kCaptureEntries; i < (slot + 1) * kCaptureEntries; ++i) {
    if (!entries_[i].used) {
      entry = &entries_[i];
      break;
    }
  }
  if (entry == nullptr) {
    events_.flow(19, s.id, flow_event(f), status::STATUS_INSUFFICIENT_RESOURCES, 2);
    return;
  }
  // gu_stamp.
  UdpHeader h;
  h.record_id = 1;
  h.driver = setup_.driver;
  h.service = setup_.service;
  h.scope = policy.scope;
  h.policy = policy.policy;
  h.policy_values = policy.values;
  h.endpoint = f.endpoint;
  h.endpoint_sequence = f.endpoint_sequence;
  h.flow = f.flow;
  h.flow_context = f.context;
  h.flow_context_copy = f.context;
  h.capture_sequence = ++capture_sequence_;
  h.application = policy.application;
  h.remaining_ms = static_cast<std::uint32_t>(deadline - now);
  h.physical_exit = policy.default_exit;
  h.family = static_cast<std::uint8_t>(t.family);
  h.socket_family = t.family == 4 && f.tuple.socket_family == 6 ? 6 : 0;
  h.socket_local = h.socket_family != 6 || !zero(f.tuple.socket_local);
  h.compartment = t.compartment;
  h.interface_index = t.interface_index;
  h.subinterface_index = t.subinterface_index;
  h.local_port = t.local_port;
  h.remote_port = t.remote_port;
  h.local = t.local;
  h.remote = t.remote;
  h.payload_length = static_cast<std::uint32_t>(n - 8);
  gu_bind_target(s, h, policy);
  // Copied while the flow is held, ready at once.
  *entry = Entry{};
  entry->used = true;
  entry->state = 2;
  entry->counted = true;
  entry->scope = slot;
  entry->flow = flow;
  entry->deadline = deadline;
  entry->flow_context = f.context;
  entry->header = h;
  entry->payload.assign(datagram.begin() + 8, datagram.end());
  ++s.queued;
  s.queued_bytes += n - 8;
  events_.datagram(18, s.id, &entry->header, STATUS_SUCCESS, 0);
}

// ---- Service requests -----------------------------------------------------------------------

std::optional<std::size_t> UdpModule::reply_entry_locked(std::size_t slot, std::uint32_t function,
                                                         const UdpHeader& header) const {
  const std::uint64_t now = setup_.now_ms();
  for (std::size_t i = kReplySlotsAt; i < entries_.size(); ++i) {
    const Entry& e = entries_[i];
    if (!e.used || e.state != 4 || e.scope != slot ||
        e.header.capture_sequence != header.capture_sequence ||
        e.flow_context != header.flow_context || e.deadline <= now) {
      continue;
    }
    const bool equal = function == function::kUdpTargets ? udp_selection_unchanged(e.header, header)
                                                         : udp_unchanged(e.header, header);
    const FlowRecord& f = flows_[e.flow];
    if (equal && f.used && f.state == 2 && !f.closed) return i;
  }
  return std::nullopt;
}

void UdpModule::arm_cancel(platform::kernel::Request& packet, std::size_t index,
                           std::uint64_t sequence) {
  const auto cancel = [this, index, sequence] {
    std::lock_guard guard(lock_);
    if (requests_[index].used && requests_[index].sequence == sequence) {
      requests_[index].cancelled = true;
    }
  };
  packet.set_cancel_routine([this, cancel] {
    cancel();
    signal();
  });
  // A cancel asked before the routine was set is taken as if it came now.
  if (packet.cancel_requested()) cancel();
}

std::uint32_t UdpModule::request(platform::kernel::Request& packet, std::uint64_t process,
                                 std::uint64_t file) {
  const std::uint32_t function = (packet.code() >> 2) & 0xFFF;
  const std::uint32_t least_output =
      function == function::kUdpInject ? 32 : (family_ == 6 ? kUdpHeaderV6 : kUdpHeaderV4);
  if (platform::kernel::current_irql() != platform::kernel::Irql::passive ||
      process != setup_.owner_process || file != setup_.owner_file ||
      packet.system_buffer() == nullptr || packet.input_length() > kMostRequestBytes ||
      packet.output_length() > kMostRequestBytes ||
      (function != function::kUdpRead && function != function::kUdpInject &&
       function != function::kUdpTargets) ||
      packet.code() != native_code(function) || packet.output_length() < least_output ||
      !setup_.owner_holds()) {
    return STATUS_ACCESS_DENIED;
  }
  const ByteView input(packet.system_buffer(),
                       std::min<std::size_t>(packet.input_length(), packet.system_buffer_size()));
  std::uint64_t request_id = 0, scope_id = 0;
  std::optional<UdpHeader> header;
  if (function == function::kUdpRead) {
    auto r = parse_udp_read(input);
    if (!r) return STATUS_INVALID_PARAMETER;
    request_id = r->request_id;
    scope_id = r->scope;
  } else if (function == function::kUdpTargets) {
    auto r = parse_udp_select(input);
    if (!r) return STATUS_INVALID_PARAMETER;
    header = r->header;
  } else {
    auto r = parse_udp_record(input, true);
    if (!r) return STATUS_INVALID_PARAMETER;
    header = r->header;
  }
  if (header) {
    request_id = header->record_id;
    scope_id = header->scope;
  }
  std::size_t index = requests_.size();
  std::uint64_t sequence = 0;
  {
    std::lock_guard guard(lock_);
    if (stopping_) return STATUS_DELETE_PENDING;
    std::size_t slot = kUdpScopes;
    for (std::size_t i = 0; i < scopes_.size(); ++i) {
      if (scopes_[i].used && scopes_[i].id == scope_id) slot = i;
    }
    if (slot == kUdpScopes) return STATUS_DEVICE_BUSY;
    Scope& s = scopes_[slot];
    const bool read = function == function::kUdpRead;
    if (fenced_.load() || s.fenced || !s.published ||
        (read ? s.pending_reads >= 1 : s.pending_requests >= 2)) {
      return STATUS_DEVICE_BUSY;
    }
    const std::optional<std::size_t> entry =
        header ? reply_entry_locked(slot, function, *header) : std::nullopt;
    for (std::size_t i = 0; i < requests_.size(); ++i) {
      if (requests_[i].used && requests_[i].request == request_id) return STATUS_DEVICE_BUSY;
      if (!requests_[i].used && index == requests_.size()) index = i;
    }
    if (index == requests_.size() ||
        request_sequence_ == std::numeric_limits<std::uint64_t>::max()) {
      return STATUS_DEVICE_BUSY;
    }
    // The request's record, filled before the request is queued.
    RequestRecord& r = requests_[index];
    r = RequestRecord{};
    r.used = true;
    r.state = 1;
    r.function = function;
    r.output_length = packet.output_length();
    r.scope = slot;
    r.entry = entry;
    r.request = request_id;
    r.sequence = ++request_sequence_;
    sequence = r.sequence;
    r.input.assign(input.begin(), input.end());
    r.packet = packet.shared_from_this();
    if (read) {
      ++s.pending_reads;
    } else {
      ++s.pending_requests;
    }
    if (entry) {
      ++entries_[*entry].references;
      ++flows_[entries_[*entry].flow].references;
    }
  }
  arm_cancel(packet, index, sequence);
  signal();
  return STATUS_PENDING;
}

void UdpModule::worker() {
  auto last_reap = std::chrono::steady_clock::now();
  std::unique_lock guard(lock_);
  while (!stopping_) {
    wake_pending_ = false;
    std::vector<std::size_t> due;
    std::set<std::size_t> reading;  // the scope slots whose reads are due
    for (std::size_t i = 0; i < requests_.size(); ++i) {
      const RequestRecord& r = requests_[i];
      if (!r.used) continue;
      if (r.state == 1 || (r.state == 2 && (r.injection_done || r.cancelled) && r.checking == 0)) {
        due.push_back(i);
        if (r.function == function::kUdpRead) reading.insert(r.scope);
      }
    }
    guard.unlock();
    for (const std::size_t i : due) gu_process(i);
    // Expiry is a matter of the 100 ms period, not of every request; but the capture entries
    // the finished reads left dead are freed on this pass, or a scope whose game sends more than
    // its 128 entries a period would run out of them while its reads keep up.
    if (const auto now = std::chrono::steady_clock::now(); now - last_reap >= kWorkerPeriod) {
      reap();
      last_reap = now;
      detached_.notify_all();
    } else if (!reading.empty()) {
      std::lock_guard entries(lock_);
      for (const std::size_t slot : reading) {
        if (slot < kUdpScopes) {
          reap_entries(setup_.now_ms(), slot * kCaptureEntries, (slot + 1) * kCaptureEntries);
        }
      }
    }
    guard.lock();
    if (stopping_) break;
    wake_.wait_for(guard, kWorkerPeriod, [&] { return stopping_ || wake_pending_; });
  }
}

std::uint32_t UdpModule::gu_process_read(std::size_t index, std::size_t slot,
                                         const UdpScopePolicy& policy, Bytes& reply) {
  std::uint32_t status = STATUS_ACCESS_DENIED;
  // The oldest ready datagram of the scope; reads never wait.
  std::optional<UdpRecord> taken;
  {
    std::lock_guard guard(lock_);
    RequestRecord& r = requests_[index];
    const std::uint64_t now = setup_.now_ms();
    for (std::size_t i = slot * kCaptureEntries; i < (slot + 1) * kCaptureEntries; ++i) {
      Entry& e = entries_[i];
      const FlowRecord& f = flows_[e.flow];
      if (!e.used || e.state != 2 || e.deadline <= now || !f.used || f.state != 2 || f.closed) {
        continue;
      }
      ++e.references;
      e.state = 3;
      r.entry = i;
      gu_bind_target(scopes_[slot], e.header, policy);
      e.header.record_id = r.request;
      e.header.remaining_ms = static_cast<std::uint32_t>(e.deadline - now);
      taken = UdpRecord{e.header, e.payload};
      break;
    }
  }
  if (!taken) {
    status = STATUS_NO_MORE_ENTRIES;
  } else if (!udp_policy_match(taken->header, policy)) {
    status = STATUS_ACCESS_DENIED;
  } else if (auto packed = pack_udp_record(taken->header, taken->payload, false);
             !packed || packed->size() > requests_[index].output_length) {
    status = STATUS_BUFFER_TOO_SMALL;
  } else {
    status = STATUS_SUCCESS;
    reply = std::move(packed).value();
  }
  return status;
}

std::uint32_t UdpModule::gu_process_select(std::size_t index, std::size_t slot,
                                           std::uint64_t deadline, const UdpScopePolicy& policy,
                                           Bytes& reply) {
  std::uint32_t status = STATUS_ACCESS_DENIED;
  // Select: bind the socket behind a return binding to one route target.
  auto selection = parse_udp_select(requests_[index].input);
  if (selection && udp_policy_match(selection->header, policy) &&
      selection->target_index < policy.target_exits.size()) {
    std::lock_guard guard(lock_);
    RequestRecord& r = requests_[index];
    Scope& s = scopes_[slot];
    const std::uint64_t now = setup_.now_ms();
    if (now < deadline && !r.cancelled && !fenced_.load() && !s.fenced) {
      status = STATUS_SUCCESS;
      EndpointRecord* record = nullptr;
      if (r.entry && binding_holds(r, selection->header, true)) {
        for (auto& e : s.endpoints) {
          if (e.key == entries_[*r.entry].header.endpoint &&
              e.sequence == entries_[*r.entry].header.endpoint_sequence && !e.closed) {
            record = &e;
          }
        }
      }
      if (record == nullptr) {
        r.no_binding = true;
      } else if (record->bound && record->target != selection->target_index) {
        status = STATUS_ACCESS_DENIED;
      } else {
        record->bound = true;
        record->target = selection->target_index;
        Entry& e = entries_[*r.entry];
        gu_bind_target(s, e.header, policy);
        e.header.record_id = r.request;
        e.header.remaining_ms = static_cast<std::uint32_t>(e.deadline - now);
        r.selected = e.header;
        r.selected.payload_length = 0;
      }
    }
    if (status == STATUS_SUCCESS && !r.no_binding) {
      auto packed = pack_udp_select_answer(r.selected);
      if (packed) {
        reply = std::move(packed).value();
      } else {
        status = STATUS_ACCESS_DENIED;
      }
    }
  }
  return status;
}

void UdpModule::gu_process(std::size_t index) {
  std::uint32_t function = 0, state = 0;
  std::size_t slot = 0;
  bool cancelled = false;
  {
    std::lock_guard guard(lock_);
    const RequestRecord& r = requests_[index];
    if (!r.used) return;
    function = r.function;
    state = r.state;
    slot = r.scope;
    cancelled = r.cancelled;
  }
  // An injection in flight ends once its datagram was seen or can no longer be.
  if (state == 2) {
    std::uint32_t status = 0;
    {
      std::lock_guard guard(lock_);
      RequestRecord& r = requests_[index];
      const bool expired = !r.entry || entries_[*r.entry].deadline <= setup_.now_ms();
      if (!(r.observed || r.injection_status != 0 || r.cancelled || fenced_.load() ||
            scopes_[slot].fenced || expired) ||
          r.checking != 0) {
        return;
      }
      r.state = 4;
      if (!r.accepted) r.answer = kUdpNoReturnBinding;
      status = r.injection_status;
    }
    if (auto done = gu_finish(index, status, {})) complete(std::move(*done));
    return;
  }
  std::uint64_t deadline = 0;
  UdpScopePolicy policy;
  if (cancelled || gu_deadline(slot, deadline, &policy) != 0 || !inventory(scopes_[slot].id) ||
      !setup_.owner_holds()) {
    if (auto done = gu_finish(index, STATUS_ACCESS_DENIED, {})) complete(std::move(*done));
    return;
  }
  if (function == function::kUdpInject) {
    gu_process_inject(index);
    return;
  }
  Bytes reply;
  const std::uint32_t status = function == function::kUdpRead
                                   ? gu_process_read(index, slot, policy, reply)
                                   : gu_process_select(index, slot, deadline, policy, reply);
  if (auto done = gu_finish(index, status, std::move(reply))) complete(std::move(*done));
}

bool UdpModule::binding_holds(const RequestRecord& r, const UdpHeader& header,
                              bool selection) const {
  if (!r.entry) return false;
  const Entry& e = entries_[*r.entry];
  const FlowRecord& f = flows_[e.flow];
  const bool equal =
      selection ? udp_selection_unchanged(e.header, header) : udp_unchanged(e.header, header);
  return e.used && e.state == 4 && e.deadline > setup_.now_ms() && equal &&
         !scopes_[e.scope].fenced && f.used && f.state == 2 && !f.closed &&
         f.context == e.flow_context;
}

void UdpModule::gu_process_inject(std::size_t index) {
  auto record = parse_udp_record(requests_[index].input, true);
  if (!record) {
    if (auto done = gu_finish(index, STATUS_ACCESS_DENIED, {})) complete(std::move(*done));
    return;
  }
  // The request still holds its binding and its scope's deadline.
  bool holds = false;
  {
    std::lock_guard guard(lock_);
    holds = binding_holds(requests_[index], record->header, false);
  }
  std::uint64_t deadline = 0;
  UdpScopePolicy policy;
  if (gu_deadline(requests_[index].scope, deadline, &policy) != 0 ||
      !udp_policy_match(record->header, policy)) {
    if (auto done = gu_finish(index, STATUS_ACCESS_DENIED, {})) complete(std::move(*done));
    return;
  }
  std::uint32_t status = STATUS_SUCCESS;
  if (holds) {
    status = gu_send(index, *record);
    if (status == STATUS_PENDING) return;
  } else {
    std::lock_guard guard(lock_);
    requests_[index].answer = kUdpNoReturnBinding;
  }
  if (auto done = gu_finish(index, status, {})) complete(std::move(*done));
}

std::uint32_t UdpModule::gu_send(std::size_t index, const UdpRecord& record) {
  const UdpHeader& h = record.header;
  // 1, 2. The UDP datagram from the game's remote to its socket, with its checksum.
  const auto length = static_cast<std::uint16_t>(record.payload.size() + 8);
  Bytes datagram{static_cast<std::uint8_t>(h.remote_port >> 8),
                 static_cast<std::uint8_t>(h.remote_port & 0xFF),
                 static_cast<std::uint8_t>(h.local_port >> 8),
                 static_cast<std::uint8_t>(h.local_port & 0xFF),
                 static_cast<std::uint8_t>(length >> 8),
                 static_cast<std::uint8_t>(length & 0xFF),
                 0,
                 0};
  datagram.insert(datagram.end(), record.payload.begin(), record.payload.end());
  const std::uint32_t family = h.family == 6 ? 6 : 4;
  const std::uint16_t checksum = gu_udp_checksum(family, h.remote, h.local, datagram);
  datagram[6] = static_cast<std::uint8_t>(checksum >> 8);
  datagram[7] = static_cast<std::uint8_t>(checksum & 0xFF);
  // 3, 4. An IPv4 record of a dual-stack socket is injected as IPv4.
  filtering::IpAddress source{}, destination{};
  std::copy(h.remote.begin(), h.remote.end(), source.begin());
  std::copy(h.local.begin(), h.local.end(), destination.begin());
  auto packet = filtering::construct_ip_header(family, source, destination, kUdp, datagram.size());
  if (!packet) return STATUS_INSUFFICIENT_RESOURCES;
  packet->insert(packet->end(), datagram.begin(), datagram.end());
  std::uint64_t sequence = 0;
  std::uint64_t request_id = 0;
  std::uint64_t scope_id = 0;
  {
    std::lock_guard guard(lock_);
    RequestRecord& r = requests_[index];
    scope_id = scopes_[r.scope].id;
    if (r.cancelled) return STATUS_CANCELLED;
    if (fenced_.load() || scopes_[r.scope].fenced) return STATUS_ACCESS_DENIED;
    if (!binding_holds(r, h, false)) {
      r.answer = kUdpNoReturnBinding;
      return STATUS_SUCCESS;
    }
    r.state = 3;
    sequence = r.sequence;
    request_id = r.request;
  }
  // Into the game socket's receive path; the completion only records and wakes the worker.
  const std::uint32_t injected = engine_.inject_receive(
      injection_handle(family), sequence, family, *packet, h.compartment, h.interface_index,
      h.subinterface_index,
      [this, index, sequence](std::uint32_t result) { gu_injected(index, sequence, result); });
  events_.datagram(22, scope_id, &h, injected, 0,
                   {function::kUdpInject, sequence, request_id});
  if (injected != filtering::error::kSuccess) return injected;
  std::lock_guard guard(lock_);
  if (requests_[index].used && requests_[index].sequence == sequence &&
      requests_[index].state == 3) {
    requests_[index].state = 2;
  }
  wake_pending_ = true;
  wake_.notify_all();
  return STATUS_PENDING;
}

void UdpModule::gu_injected(std::size_t index, std::uint64_t sequence, std::uint32_t result) {
  std::optional<UdpHeader> header;
  std::uint64_t scope_id = 0;
  std::uint64_t request_id = 0;
  {
    std::lock_guard guard(lock_);
    RequestRecord& r = requests_[index];
    // A completion for another injection than the request's means the tables are not to be
    // trusted: everything is fenced.
    if (!r.used || r.sequence != sequence) {
      fenced_.store(true);
    } else {
      r.injection_status = result;
      r.injection_done = true;
      scope_id = scopes_[r.scope].id;
      request_id = r.request;
      if (r.entry) header = entries_[*r.entry].header;
    }
  }
  if (header)
    events_.datagram(23, scope_id, &*header, result, 0,
                     {function::kUdpInject, sequence, request_id});
  signal();
}

bool UdpModule::gu_receive_check(std::uint64_t context, std::uint64_t flow_context,
                                 const UdpTuple& t, const ClassifyValues& v) {
  std::size_t index = requests_.size();
  UdpHeader header;
  std::size_t slot = 0;
  std::uint64_t scope_id = 0;
  {
    std::lock_guard guard(lock_);
    for (std::size_t i = 0; i < requests_.size(); ++i) {
      const RequestRecord& r = requests_[i];
      if (!r.used || r.sequence != context || r.function != function::kUdpInject ||
          (r.state != 2 && r.state != 3) || !r.entry) {
        continue;
      }
      const Entry& e = entries_[*r.entry];
      const FlowRecord& f = flows_[e.flow];
      if (!e.used || e.references == 0 || e.scope != r.scope || !f.used || f.scope != r.scope ||
          f.context != e.flow_context) {
        continue;
      }
      index = i;
    }
    if (index == requests_.size()) return false;
    ++requests_[index].checking;
    slot = requests_[index].scope;
    scope_id = scopes_[slot].id;
    header = entries_[*requests_[index].entry].header;
  }
  std::uint64_t deadline = 0;
  const bool live = gu_deadline(slot, deadline) == 0;
  bool accepted = false;
  {
    std::lock_guard guard(lock_);
    RequestRecord& r = requests_[index];
    if (r.used && r.sequence == context && r.checking != 0) {
      const Entry& e = entries_[*r.entry];
      const FlowRecord& f = flows_[e.flow];
      const std::uint64_t now = setup_.now_ms();
      accepted = live && !r.cancelled && (r.state == 2 || r.state == 3) && !fenced_.load() &&
                 !scopes_[slot].fenced && e.used && e.state == 4 && e.references != 0 &&
                 e.scope == slot && e.flow_context == header.flow_context &&
                 e.header.capture_sequence == header.capture_sequence && f.used &&
                 f.scope == slot && f.state == 2 && !f.closed && f.context == flow_context &&
                 t.direction == 1 && v.flow_handle == f.flow && v.endpoint_id == f.endpoint &&
                 t.family == header.family && (family_ == 0 || family_ == t.family) &&
                 t.compartment == header.compartment && t.local_port == header.local_port &&
                 t.remote_port == header.remote_port && t.local == header.local &&
                 t.remote == header.remote && now < e.deadline && now < deadline;
      --r.checking;
      r.observed = true;
      r.accepted = accepted;
    }
  }
  signal();
  events_.datagram(24, scope_id, &header, accepted ? STATUS_SUCCESS : STATUS_ACCESS_DENIED,
                   accepted ? 1 : 0, {function::kUdpInject, context, 0});
  return accepted;
}

void UdpModule::gu_read_finished_locked(RequestRecord& r, std::size_t slot, std::uint32_t status,
                                        Bytes& reply) {
  Scope& s = scopes_[slot];
  Entry& taken = entries_[*r.entry];
  // A read answered with its datagram leaves the return binding behind: the flow's reply
  // slot, else one of the scope's two spares; an older binding of the flow is superseded.
  if (status == STATUS_SUCCESS && r.answer == 0) {
    const std::size_t candidates[] = {kReplySlotsAt + taken.flow, kSpareSlotsAt + 2 * slot,
                                      kSpareSlotsAt + 2 * slot + 1};
    for (const std::size_t c : candidates) {
      Entry& e = entries_[c];
      if (e.used && e.state == 4 && e.flow == taken.flow && e.flow_context == taken.flow_context) {
        e.state = 5;
      }
    }
    std::optional<std::size_t> chosen;
    for (const std::size_t c : candidates) {
      const Entry& e = entries_[c];
      if (!chosen && (!e.used || (e.state == 5 && e.references == 0))) chosen = c;
    }
    if (chosen) {
      Entry& e = entries_[*chosen];
      e = taken;
      e.state = 4;
      e.payload.clear();
      e.references = 0;
      e.counted = false;
    } else {
      r.answer = kUdpNoReplySlot;
      reply.clear();
    }
  }
  // The captured datagram is given up in every case.
  taken.payload.clear();
  taken.state = 5;
  if (taken.counted) {
    --s.queued;
    s.queued_bytes -= std::min<std::uint64_t>(s.queued_bytes, taken.header.payload_length);
    taken.counted = false;
  }
}

std::optional<UdpModule::Finished> UdpModule::gu_finish(std::size_t index, std::uint32_t status,
                                                        Bytes reply) {
  // A select or inject answered only while the owner's grant still holds.
  std::size_t slot = 0;
  std::uint32_t function = 0;
  {
    std::lock_guard guard(lock_);
    if (!requests_[index].used) return std::nullopt;
    slot = requests_[index].scope;
    function = requests_[index].function;
  }
  if (status == STATUS_SUCCESS && function != function::kUdpRead) {
    std::uint64_t deadline = 0;
    if (gu_deadline(slot, deadline) != 0) {
      status = STATUS_ACCESS_DENIED;
      reply.clear();
    }
  }
  std::lock_guard guard(lock_);
  RequestRecord& r = requests_[index];
  Scope& s = scopes_[slot];
  if (r.cancelled || r.packet->cancel_requested()) {
    status = STATUS_CANCELLED;
    reply.clear();
  } else if (fenced_.load() || s.fenced) {
    status = STATUS_CANCELLED;
    reply.clear();
  } else if (r.no_binding && status == STATUS_SUCCESS) {
    r.answer = kUdpNoReturnBinding;
    reply.clear();
  }
  const std::uint64_t now = setup_.now_ms();
  if (r.entry && function != function::kUdpRead) {
    const Entry& e = entries_[*r.entry];
    const FlowRecord& f = flows_[e.flow];
    if (e.deadline <= now || f.closed || f.state != 2) {
      if (status != STATUS_SUCCESS) {
        status = STATUS_ACCESS_DENIED;
      } else if (r.answer == 0) {
        r.answer = kUdpNoReturnBinding;
      }
      reply.clear();
    }
  }
  if (function == function::kUdpRead && r.entry) gu_read_finished_locked(r, slot, status, reply);
  if (r.entry) {
    Entry& e = entries_[*r.entry];
    if (e.references != 0) --e.references;
    if (function != function::kUdpRead && flows_[e.flow].references != 0) {
      --flows_[e.flow].references;
    }
  }
  if (status == STATUS_SUCCESS && (function == function::kUdpInject || r.answer != 0)) {
    reply = udp_answer(r.request, r.answer);
  }
  // One event per finished request; a read that found nothing is not one.
  const UdpHeader* header = r.entry ? &entries_[*r.entry].header : nullptr;
  const UdpEventRequest made{function, r.sequence, r.request};
  if (function == function::kUdpRead && status != STATUS_NO_MORE_ENTRIES) {
    if (r.answer == kUdpNoReturnBinding || r.answer == kUdpNoReplySlot) {
      events_.datagram(19, s.id, header, STATUS_SUCCESS, r.answer, made);
    }
    events_.datagram(20, s.id, header, status, r.answer, made);
  } else if (function != function::kUdpRead) {
    events_.datagram(function == function::kUdpInject ? 25 : 21, s.id, header, status, r.answer,
                     made);
  }
  Finished done{r.packet, status, std::move(reply)};
  if (function == function::kUdpRead) {
    --s.pending_reads;
  } else {
    --s.pending_requests;
  }
  r = RequestRecord{};
  return done;
}

void UdpModule::complete(Finished done) {
  std::uint32_t information = 0;
  if (done.status == STATUS_SUCCESS && !done.reply.empty()) {
    std::uint8_t* buffer = done.packet->system_buffer();
    const std::size_t size = done.packet->system_buffer_size();
    std::fill(buffer, buffer + size, std::uint8_t{0});
    std::copy_n(done.reply.begin(), std::min(size, done.reply.size()), buffer);
    information = static_cast<std::uint32_t>(std::min(size, done.reply.size()));
  }
  done.packet->complete(done.status, information);
  if (setup_.remove_lock != nullptr) setup_.remove_lock->release();
}

// ---- Reaping ---------------------------------------------------------------------------------

void UdpModule::signal() {
  {
    std::lock_guard guard(lock_);
    wake_pending_ = true;
  }
  wake_.notify_all();
}

void UdpModule::reap() {
  const std::uint64_t now = setup_.now_ms();
  // The endpoint liveness pass: a fenced scope's socket that management no longer finds is
  // closed. It runs for as long as the scope is fenced, so an endpoint still open when the
  // scope's filters went is closed later too and the drain can finish.
  struct Open {
    std::size_t slot;
    std::uint64_t key;
    std::uint64_t sequence;
  };
  std::vector<Open> open;
  {
    std::lock_guard guard(lock_);
    for (std::size_t i = 0; i < scopes_.size(); ++i) {
      if (!scopes_[i].used || !scopes_[i].fenced) continue;
      for (const auto& e : scopes_[i].endpoints) {
        if (e.key != 0 && !e.closed) open.push_back({i, e.key, e.sequence});
      }
    }
  }
  for (const auto& o : open) {
    if (engine_.endpoint_by_id(o.key)) continue;
    std::lock_guard guard(lock_);
    for (auto& e : scopes_[o.slot].endpoints) {
      if (scopes_[o.slot].fenced && e.key == o.key && e.sequence == o.sequence) e.closed = true;
    }
  }
  // Flows closed by a fence or a closing socket lose their context at the datagram layer.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> detach;
  {
    std::lock_guard guard(lock_);
    for (auto& f : flows_) {
      if (!f.used || f.state != 2) continue;
      const Scope& s = scopes_[f.scope];
      if (fenced_.load() || s.fenced) f.closed = true;
      bool endpoint_closed = false;
      for (const auto& e : s.endpoints) {
        if (e.key == f.endpoint && e.sequence == f.endpoint_sequence && e.closed) {
          endpoint_closed = true;
        }
      }
      if (f.closed && (s.filters_removed || endpoint_closed || fenced_.load() || s.fenced)) {
        detach.emplace_back(f.flow, f.tuple.family);
      }
    }
  }
  for (const auto& [flow, family] : detach) {
    engine_.flow_remove_context(flow, *gu_layer(G2U_ROLE_DATAGRAM, family),
                                names_.callout_id(G2U_ROLE_DATAGRAM, family));
  }
  std::lock_guard guard(lock_);
  reap_entries(now, 0, entries_.size());
  // Ended flows no entry refers to.
  for (std::size_t i = 0; i < flows_.size(); ++i) {
    FlowRecord& f = flows_[i];
    if (!f.used || f.state != 3 || f.references != 0) continue;
    const bool held = std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) {
      return e.used && e.flow == i && e.scope == f.scope;
    });
    if (held) continue;
    --scopes_[f.scope].flow_count;
    f = FlowRecord{};
  }
  // Closed endpoints no flow refers to.
  for (std::size_t slot = 0; slot < scopes_.size(); ++slot) {
    Scope& s = scopes_[slot];
    if (!s.used) continue;
    for (auto& e : s.endpoints) {
      if (e.key == 0 || !e.closed) continue;
      const bool held = std::any_of(flows_.begin(), flows_.end(), [&](const FlowRecord& f) {
        return f.used && f.scope == slot && f.endpoint == e.key &&
               f.endpoint_sequence == e.sequence;
      });
      if (!held) e = EndpointRecord{};
    }
  }
}

void UdpModule::reap_entries(std::uint64_t now, std::size_t first, std::size_t last) {
  for (std::size_t i = first; i < last; ++i) {
    Entry& e = entries_[i];
    if (!e.used || e.references != 0 || e.state == 1) continue;
    const FlowRecord& f = flows_[e.flow];
    if (e.state == 5 || e.deadline <= now || fenced_.load() || scopes_[e.scope].fenced ||
        f.closed || f.state == 3) {
      if (e.counted) {
        Scope& s = scopes_[e.scope];
        --s.queued;
        s.queued_bytes -= std::min<std::uint64_t>(s.queued_bytes, e.header.payload_length);
      }
      e = Entry{};
    }
  }
}

}  // namespace quorvan::driver
