// The capture: a routed flow's outbound datagrams are absorbed into the scope's capture queue,
// stamped with the scope's policy and the socket's target; an injected datagram passes only as
// the answer it was sent as.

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

CalloutDecision UdpCapture::gu_classify_datagram(const ClassifyValues& v, std::uint32_t family) {
  // 1, 2. A datagram this module injected reaches the socket only as the answer it was sent as.
  if (v.injection_handle != 0 && v.injection_handle == t_.injection_handle(family)) {
    const auto tuple = read_tuple(v, false);
    if (tuple && layer_family(v.layer) == family &&
        injection_.gu_receive_check(v.injection_context, v.flow_context, *tuple, v)) {
      return proceed();
    }
    return absorb();
  }
  if (v.flow_context == 0) return proceed();
  std::size_t index = t_.flows_.size();
  {
    std::lock_guard guard(t_.lock_);
    for (std::size_t i = 0; i < t_.flows_.size(); ++i) {
      if (t_.flows_[i].used && t_.flows_[i].context == v.flow_context) index = i;
    }
    if (index == t_.flows_.size()) return proceed();
    UdpFlowRecord& f = t_.flows_[index];
    if (f.state == 1) return absorb();
    if (f.state != 2 || f.closed) return proceed();
    ++f.references;
  }
  struct Reference {
    UdpTables& m;
    std::size_t i;
    ~Reference() {
      std::lock_guard guard(m.lock_);
      --m.flows_[i].references;
    }
  } reference{t_, index};
  UdpFlowRecord copy;
  {
    std::lock_guard guard(t_.lock_);
    copy = t_.flows_[index];
  }
  // Anything not exactly this flow's datagram is dropped.
  const auto tuple = read_tuple(v, false);
  if (!tuple || tuple->family != family || (t_.family_ != 0 && t_.family_ != family) ||
      v.flow_handle != copy.flow || v.endpoint_id != copy.endpoint ||
      (v.rights & filtering::kRightActionWrite) == 0 || v.action == filtering::kActionBlock) {
    return absorb();
  }
  // A scope that ended lets its game's datagrams go direct.
  std::uint64_t deadline = 0;
  UdpScopePolicy policy;
  const std::uint32_t reason = t_.gu_deadline(copy.scope, deadline, &policy);
  if (reason == 2 || reason == 3 || reason == 6 || (reason == 1 && t_.gu_unrouted(copy.scope))) {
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

void UdpCapture::gu_capture(std::size_t flow, const UdpTuple& t, ByteView datagram,
                            const UdpScopePolicy& policy, std::uint64_t deadline) {
  std::size_t slot = 0;
  {
    // One capture per scope at a time.
    std::lock_guard guard(t_.lock_);
    slot = t_.flows_[flow].scope;
    if (t_.scopes_[slot].capture_busy) {
      t_.events_.datagram(19, t_.scopes_[slot].id, nullptr, status::STATUS_DEVICE_BUSY, 1);
      return;
    }
    t_.scopes_[slot].capture_busy = true;
  }
  struct Busy {
    UdpTables& m;
    std::size_t s;
    ~Busy() {
      {
        std::lock_guard guard(m.lock_);
        m.scopes_[s].capture_busy = false;
      }
      m.signal();
    }
  } busy{t_, slot};
  // The datagram's own UDP header must be this flow's.
  const std::size_t n = datagram.size();
  if (n < 8 || n > 65515) return;
  const auto u16 = [&](std::size_t at) {
    return static_cast<std::uint16_t>(datagram[at] << 8 | datagram[at + 1]);
  };
  if (u16(4) != n || u16(0) != t.local_port || u16(2) != t.remote_port) return;
  const std::uint64_t now = t_.setup_.now_ms();
  // Room in the scope's queue, then one entry.
  std::lock_guard guard(t_.lock_);
  UdpScopeSlot& s = t_.scopes_[slot];
  const UdpFlowRecord& f = t_.flows_[flow];
  if (t_.fenced_.load() || s.fenced || f.closed || f.state != 2 || now >= deadline ||
      s.queued + 1 > kCaptureEntries || s.queued_bytes + (n - 8) > kMostQueuedBytes ||
      t_.capture_sequence_ == std::numeric_limits<std::uint64_t>::max()) {
    t_.events_.flow(19, s.id, flow_event(f), status::STATUS_INSUFFICIENT_RESOURCES, 2);
    return;
  }
  UdpEntry* entry = nullptr;
  for (std::size_t i = slot * kCaptureEntries; i < (slot + 1) * kCaptureEntries; ++i) {
    if (!t_.entries_[i].used) {
      entry = &t_.entries_[i];
      break;
    }
  }
  if (entry == nullptr) {
    t_.events_.flow(19, s.id, flow_event(f), status::STATUS_INSUFFICIENT_RESOURCES, 2);
    return;
  }
  // gu_stamp.
  UdpHeader h;
  h.record_id = 1;
  h.driver = t_.setup_.driver;
  h.service = t_.setup_.service;
  h.scope = policy.scope;
  h.policy = policy.policy;
  h.policy_values = policy.values;
  h.endpoint = f.endpoint;
  h.endpoint_sequence = f.endpoint_sequence;
  h.flow = f.flow;
  h.flow_context = f.context;
  h.flow_context_copy = f.context;
  h.capture_sequence = ++t_.capture_sequence_;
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
  t_.gu_bind_target(s, h, policy);
  // Copied while the flow is held, ready at once.
  *entry = UdpEntry{};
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
  t_.events_.datagram(18, s.id, &entry->header, STATUS_SUCCESS, 0);
}

}  // namespace quorvan::driver
