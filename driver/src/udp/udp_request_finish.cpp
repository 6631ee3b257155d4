// A request's end: its answer settled against the grant, the fence and its binding, the read's
// return binding left in a reply slot, one event, and the request completed.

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

void UdpRequestFinish::gu_read_finished_locked(UdpRequestRecord& r, std::size_t slot,
                                               std::uint32_t status, Bytes& reply) {
  UdpScopeSlot& s = t_.scopes_[slot];
  UdpEntry& taken = t_.entries_[*r.entry];
  // A read answered with its datagram leaves the return binding behind: the flow's reply
  // slot, else one of the scope's two spares; an older binding of the flow is superseded.
  if (status == STATUS_SUCCESS && r.answer == 0) {
    const std::size_t candidates[] = {kReplySlotsAt + taken.flow, kSpareSlotsAt + 2 * slot,
                                      kSpareSlotsAt + 2 * slot + 1};
    for (const std::size_t c : candidates) {
      UdpEntry& e = t_.entries_[c];
      if (e.used && e.state == 4 && e.flow == taken.flow && e.flow_context == taken.flow_context) {
        e.state = 5;
      }
    }
    std::optional<std::size_t> chosen;
    for (const std::size_t c : candidates) {
      const UdpEntry& e = t_.entries_[c];
      if (!chosen && (!e.used || (e.state == 5 && e.references == 0))) chosen = c;
    }
    if (chosen) {
      UdpEntry& e = t_.entries_[*chosen];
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

std::optional<UdpFinished> UdpRequestFinish::gu_finish(std::size_t index, std::uint32_t status,
                                                       Bytes reply) {
  // A select or inject answered only while the owner's grant still holds.
  std::size_t slot = 0;
  std::uint32_t function = 0;
  {
    std::lock_guard guard(t_.lock_);
    if (!t_.requests_[index].used) return std::nullopt;
    slot = t_.requests_[index].scope;
    function = t_.requests_[index].function;
  }
  if (status == STATUS_SUCCESS && function != function::kUdpRead) {
    std::uint64_t deadline = 0;
    if (t_.gu_deadline(slot, deadline) != 0) {
      status = STATUS_ACCESS_DENIED;
      reply.clear();
    }
  }
  std::lock_guard guard(t_.lock_);
  UdpRequestRecord& r = t_.requests_[index];
  UdpScopeSlot& s = t_.scopes_[slot];
  if (r.cancelled || r.packet->cancel_requested()) {
    status = STATUS_CANCELLED;
    reply.clear();
  } else if (t_.fenced_.load() || s.fenced) {
    status = STATUS_CANCELLED;
    reply.clear();
  } else if (r.no_binding && status == STATUS_SUCCESS) {
    r.answer = kUdpNoReturnBinding;
    reply.clear();
  }
  const std::uint64_t now = t_.setup_.now_ms();
  if (r.entry && function != function::kUdpRead) {
    const UdpEntry& e = t_.entries_[*r.entry];
    const UdpFlowRecord& f = t_.flows_[e.flow];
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
    UdpEntry& e = t_.entries_[*r.entry];
    if (e.references != 0) --e.references;
    if (function != function::kUdpRead && t_.flows_[e.flow].references != 0) {
      --t_.flows_[e.flow].references;
    }
  }
  if (status == STATUS_SUCCESS && (function == function::kUdpInject || r.answer != 0)) {
    reply = udp_answer(r.request, r.answer);
  }
  // One event per finished request; a read that found nothing is not one.
  const UdpHeader* header = r.entry ? &t_.entries_[*r.entry].header : nullptr;
  const UdpEventRequest made{function, r.sequence, r.request};
  if (function == function::kUdpRead && status != STATUS_NO_MORE_ENTRIES) {
    if (r.answer == kUdpNoReturnBinding || r.answer == kUdpNoReplySlot) {
      t_.events_.datagram(19, s.id, header, STATUS_SUCCESS, r.answer, made);
    }
    t_.events_.datagram(20, s.id, header, status, r.answer, made);
  } else if (function != function::kUdpRead) {
    t_.events_.datagram(function == function::kUdpInject ? 25 : 21, s.id, header, status, r.answer,
                        made);
  }
  UdpFinished done{r.packet, status, std::move(reply)};
  if (function == function::kUdpRead) {
    --s.pending_reads;
  } else {
    --s.pending_requests;
  }
  r = UdpRequestRecord{};
  return done;
}

void UdpRequestFinish::complete(UdpFinished done) {
  std::uint32_t information = 0;
  if (done.status == STATUS_SUCCESS && !done.reply.empty()) {
    std::uint8_t* buffer = done.packet->system_buffer();
    const std::size_t size = done.packet->system_buffer_size();
    std::fill(buffer, buffer + size, std::uint8_t{0});
    std::copy_n(done.reply.begin(), std::min(size, done.reply.size()), buffer);
    information = static_cast<std::uint32_t>(std::min(size, done.reply.size()));
  }
  done.packet->complete(done.status, information);
  if (t_.setup_.remove_lock != nullptr) t_.setup_.remove_lock->release();
}

}  // namespace quorvan::driver
