// The worker's pass over one request: a read takes the scope's oldest ready datagram, a select
// binds the socket to a route target, an inject goes to the injection, an injection in flight
// ends once its datagram was seen or can no longer be.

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

std::uint32_t UdpRequestWork::gu_process_read(std::size_t index, std::size_t slot,
                                              const UdpScopePolicy& policy, Bytes& reply) {
  std::uint32_t status = STATUS_ACCESS_DENIED;
  // The oldest ready datagram of the scope; reads never wait.
  std::optional<UdpRecord> taken;
  {
    std::lock_guard guard(t_.lock_);
    UdpRequestRecord& r = t_.requests_[index];
    const std::uint64_t now = t_.setup_.now_ms();
    for (std::size_t i = slot * kCaptureEntries; i < (slot + 1) * kCaptureEntries; ++i) {
      UdpEntry& e = t_.entries_[i];
      const UdpFlowRecord& f = t_.flows_[e.flow];
      if (!e.used || e.state != 2 || e.deadline <= now || !f.used || f.state != 2 || f.closed) {
        continue;
      }
      ++e.references;
      e.state = 3;
      r.entry = i;
      t_.gu_bind_target(t_.scopes_[slot], e.header, policy);
      e.header.record_id = r.request;
      e.header.remaining_ms = static_cast<std::uint32_t>(e.deadline - now);
      taken = UdpRecord{e.header, e.payload};
      t_.scopes_[slot].read_took = true;
      break;
    }
  }
  if (!taken) {
    status = STATUS_NO_MORE_ENTRIES;
  } else if (!udp_policy_match(taken->header, policy)) {
    status = STATUS_ACCESS_DENIED;
  } else if (auto packed = pack_udp_record(taken->header, taken->payload, false);
             !packed || packed->size() > t_.requests_[index].output_length) {
    status = STATUS_BUFFER_TOO_SMALL;
  } else {
    status = STATUS_SUCCESS;
    reply = std::move(packed).value();
  }
  return status;
}

std::uint32_t UdpRequestWork::gu_process_select(std::size_t index, std::size_t slot,
                                                std::uint64_t deadline,
                                                const UdpScopePolicy& policy, Bytes& reply) {
  std::uint32_t status = STATUS_ACCESS_DENIED;
  // Select: bind the socket behind a return binding to one route target.
  auto selection = parse_udp_select(t_.requests_[index].input);
  if (selection && udp_policy_match(selection->header, policy) &&
      selection->target_index < policy.target_exits.size()) {
    std::lock_guard guard(t_.lock_);
    UdpRequestRecord& r = t_.requests_[index];
    UdpScopeSlot& s = t_.scopes_[slot];
    const std::uint64_t now = t_.setup_.now_ms();
    if (now < deadline && !r.cancelled && !t_.fenced_.load() && !s.fenced) {
      status = STATUS_SUCCESS;
      UdpEndpointRecord* record = nullptr;
      if (r.entry && t_.binding_holds(r, selection->header, true)) {
        for (auto& e : s.endpoints) {
          if (e.key == t_.entries_[*r.entry].header.endpoint &&
              e.sequence == t_.entries_[*r.entry].header.endpoint_sequence && !e.closed) {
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
        UdpEntry& e = t_.entries_[*r.entry];
        t_.gu_bind_target(s, e.header, policy);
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

void UdpRequestWork::gu_process(std::size_t index) {
  std::uint32_t function = 0, state = 0;
  std::size_t slot = 0;
  bool cancelled = false;
  {
    std::lock_guard guard(t_.lock_);
    const UdpRequestRecord& r = t_.requests_[index];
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
      std::lock_guard guard(t_.lock_);
      UdpRequestRecord& r = t_.requests_[index];
      const bool expired = !r.entry || t_.entries_[*r.entry].deadline <= t_.setup_.now_ms();
      if (!(r.observed || r.injection_status != 0 || r.cancelled || t_.fenced_.load() ||
            t_.scopes_[slot].fenced || expired) ||
          r.checking != 0) {
        return;
      }
      r.state = 4;
      if (!r.accepted) r.answer = kUdpNoReturnBinding;
      status = r.injection_status;
    }
    if (auto done = finish_.gu_finish(index, status, {})) finish_.complete(std::move(*done));
    return;
  }
  std::uint64_t deadline = 0;
  UdpScopePolicy policy;
  if (cancelled || t_.gu_deadline(slot, deadline, &policy) != 0 ||
      !t_.inventory(t_.scopes_[slot].id) || !t_.setup_.owner_holds()) {
    if (auto done = finish_.gu_finish(index, STATUS_ACCESS_DENIED, {}))
      finish_.complete(std::move(*done));
    return;
  }
  if (function == function::kUdpInject) {
    injection_.gu_process_inject(index);
    return;
  }
  Bytes reply;
  const std::uint32_t status = function == function::kUdpRead
                                   ? gu_process_read(index, slot, policy, reply)
                                   : gu_process_select(index, slot, deadline, policy, reply);
  if (auto done = finish_.gu_finish(index, status, std::move(reply)))
    finish_.complete(std::move(*done));
}

}  // namespace quorvan::driver
