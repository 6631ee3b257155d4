// The reply's injection: the UDP datagram built with its checksum and injected into the game
// socket's receive path, its completion recorded, and the datagram layer's check that what
// arrives is that answer.

#include "udp_module.hpp"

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

void UdpInjection::gu_destroy_injection_handles() {
  constexpr std::uint64_t kStallMs = 30000;
  for (std::size_t i = 0; i < t_.injection_handles_.size(); ++i) {
    if (t_.injection_handles_[i] == 0) continue;
    const std::uint64_t start = t_.setup_.now_ms();
    bool noted = false;
    std::uint32_t pause_ms = 10;
    // Injections the stack still holds would complete into a freed module: never given up on.
    // Nothing here hears of their end, so the release is tried again after the kernel's delay.
    while (t_.engine_.destroy_injection_handle(t_.injection_handles_[i]) ==
           filtering::error::kInUse) {
      if (!noted && t_.setup_.now_ms() - start >= kStallMs) {
        noted = true;
        t_.events_.datagram(kUdpFenceEvent, 0, nullptr, STATUS_TIMEOUT,
                            kStallFirstInjectionHandle + static_cast<std::uint32_t>(i));
      }
      t_.setup_.delay_ms(pause_ms);
      pause_ms = std::min<std::uint32_t>(pause_ms * 2, 1000);
    }
    t_.injection_handles_[i] = 0;
  }
}

void UdpInjection::gu_process_inject(std::size_t index) {
  auto record = parse_udp_record(t_.requests_[index].input, true);
  if (!record) {
    if (auto done = finish_.gu_finish(index, STATUS_ACCESS_DENIED, {}))
      finish_.complete(std::move(*done));
    return;
  }
  // The request still holds its binding and its scope's deadline.
  bool holds = false;
  {
    std::lock_guard guard(t_.lock_);
    holds = t_.binding_holds(t_.requests_[index], record->header, false);
  }
  std::uint64_t deadline = 0;
  UdpScopePolicy policy;
  if (t_.gu_deadline(t_.requests_[index].scope, deadline, &policy) != 0 ||
      !udp_policy_match(record->header, policy)) {
    if (auto done = finish_.gu_finish(index, STATUS_ACCESS_DENIED, {}))
      finish_.complete(std::move(*done));
    return;
  }
  std::uint32_t status = STATUS_SUCCESS;
  if (holds) {
    status = gu_send(index, *record);
    if (status == STATUS_PENDING) return;
  } else {
    std::lock_guard guard(t_.lock_);
    t_.requests_[index].answer = kUdpNoReturnBinding;
  }
  if (auto done = finish_.gu_finish(index, status, {})) finish_.complete(std::move(*done));
}

std::uint32_t UdpInjection::gu_send(std::size_t index, const UdpRecord& record) {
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
    std::lock_guard guard(t_.lock_);
    UdpRequestRecord& r = t_.requests_[index];
    scope_id = t_.scopes_[r.scope].id;
    if (r.cancelled) return STATUS_CANCELLED;
    if (t_.fenced_.load() || t_.scopes_[r.scope].fenced) return STATUS_ACCESS_DENIED;
    if (!t_.binding_holds(r, h, false)) {
      r.answer = kUdpNoReturnBinding;
      return STATUS_SUCCESS;
    }
    r.state = 3;
    sequence = r.sequence;
    request_id = r.request;
  }
  // Into the game socket's receive path; the completion only records and wakes the worker.
  const std::uint32_t injected = t_.engine_.inject_receive(
      t_.injection_handle(family), sequence, family, *packet, h.compartment, h.interface_index,
      h.subinterface_index,
      [this, index, sequence](std::uint32_t result) { gu_injected(index, sequence, result); });
  t_.events_.datagram(22, scope_id, &h, injected, 0, {function::kUdpInject, sequence, request_id});
  if (injected != filtering::error::kSuccess) return injected;
  std::lock_guard guard(t_.lock_);
  if (t_.requests_[index].used && t_.requests_[index].sequence == sequence &&
      t_.requests_[index].state == 3) {
    t_.requests_[index].state = 2;
  }
  t_.wake_pending_ = true;
  t_.wake_.notify_all();
  return STATUS_PENDING;
}

void UdpInjection::gu_injected(std::size_t index, std::uint64_t sequence, std::uint32_t result) {
  std::optional<UdpHeader> header;
  std::uint64_t scope_id = 0;
  std::uint64_t request_id = 0;
  {
    std::lock_guard guard(t_.lock_);
    UdpRequestRecord& r = t_.requests_[index];
    // A completion for another injection than the request's means the tables are not to be
    // trusted: everything is fenced.
    if (!r.used || r.sequence != sequence) {
      t_.fenced_.store(true);
    } else {
      r.injection_status = result;
      r.injection_done = true;
      scope_id = t_.scopes_[r.scope].id;
      request_id = r.request;
      if (r.entry) header = t_.entries_[*r.entry].header;
    }
  }
  if (header)
    t_.events_.datagram(23, scope_id, &*header, result, 0,
                        {function::kUdpInject, sequence, request_id});
  t_.signal();
}

bool UdpInjection::gu_receive_check(std::uint64_t context, std::uint64_t flow_context,
                                    const UdpTuple& t, const ClassifyValues& v) {
  std::size_t index = t_.requests_.size();
  UdpHeader header;
  std::size_t slot = 0;
  std::uint64_t scope_id = 0;
  {
    std::lock_guard guard(t_.lock_);
    for (std::size_t i = 0; i < t_.requests_.size(); ++i) {
      const UdpRequestRecord& r = t_.requests_[i];
      if (!r.used || r.sequence != context || r.function != function::kUdpInject ||
          (r.state != 2 && r.state != 3) || !r.entry) {
        continue;
      }
      const UdpEntry& e = t_.entries_[*r.entry];
      const UdpFlowRecord& f = t_.flows_[e.flow];
      if (!e.used || e.references == 0 || e.scope != r.scope || !f.used || f.scope != r.scope ||
          f.context != e.flow_context) {
        continue;
      }
      index = i;
    }
    if (index == t_.requests_.size()) return false;
    ++t_.requests_[index].checking;
    slot = t_.requests_[index].scope;
    scope_id = t_.scopes_[slot].id;
    header = t_.entries_[*t_.requests_[index].entry].header;
  }
  std::uint64_t deadline = 0;
  const bool live = t_.gu_deadline(slot, deadline) == 0;
  bool accepted = false;
  {
    std::lock_guard guard(t_.lock_);
    UdpRequestRecord& r = t_.requests_[index];
    if (r.used && r.sequence == context && r.checking != 0) {
      const UdpEntry& e = t_.entries_[*r.entry];
      const UdpFlowRecord& f = t_.flows_[e.flow];
      const std::uint64_t now = t_.setup_.now_ms();
      accepted = live && !r.cancelled && (r.state == 2 || r.state == 3) && !t_.fenced_.load() &&
                 !t_.scopes_[slot].fenced && e.used && e.state == 4 && e.references != 0 &&
                 e.scope == slot && e.flow_context == header.flow_context &&
                 e.header.capture_sequence == header.capture_sequence && f.used &&
                 f.scope == slot && f.state == 2 && !f.closed && f.context == flow_context &&
                 t.direction == 1 && v.flow_handle == f.flow && v.endpoint_id == f.endpoint &&
                 t.family == header.family && (t_.family_ == 0 || t_.family_ == t.family) &&
                 t.compartment == header.compartment && t.local_port == header.local_port &&
                 t.remote_port == header.remote_port && t.local == header.local &&
                 t.remote == header.remote && now < e.deadline && now < deadline;
      --r.checking;
      r.observed = true;
      r.accepted = accepted;
    }
  }
  t_.signal();
  t_.events_.datagram(24, scope_id, &header, accepted ? STATUS_SUCCESS : STATUS_ACCESS_DENIED,
                      accepted ? 1 : 0, {function::kUdpInject, context, 0});
  return accepted;
}

}  // namespace quorvan::driver
