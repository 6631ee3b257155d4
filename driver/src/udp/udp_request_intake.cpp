// The route service's requests as they arrive (0x849 read, 0x84A inject, 0x850 select): checked,
// recorded with the return binding they answer, and left pending for the worker.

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

std::optional<std::size_t> UdpRequestIntake::reply_entry_locked(std::size_t slot,
                                                                std::uint32_t function,
                                                                const UdpHeader& header) const {
  const std::uint64_t now = t_.setup_.now_ms();
  for (std::size_t i = kReplySlotsAt; i < t_.entries_.size(); ++i) {
    const UdpEntry& e = t_.entries_[i];
    if (!e.used || e.state != 4 || e.scope != slot ||
        e.header.capture_sequence != header.capture_sequence ||
        e.flow_context != header.flow_context || e.deadline <= now) {
      continue;
    }
    const bool equal = function == function::kUdpTargets ? udp_selection_unchanged(e.header, header)
                                                         : udp_unchanged(e.header, header);
    const UdpFlowRecord& f = t_.flows_[e.flow];
    if (equal && f.used && f.state == 2 && !f.closed) return i;
  }
  return std::nullopt;
}

void UdpRequestIntake::arm_cancel(platform::kernel::Request& packet, std::size_t index,
                                  std::uint64_t sequence) {
  const auto cancel = [this, index, sequence] {
    std::lock_guard guard(t_.lock_);
    if (t_.requests_[index].used && t_.requests_[index].sequence == sequence) {
      t_.requests_[index].cancelled = true;
    }
  };
  packet.set_cancel_routine([this, cancel] {
    cancel();
    t_.signal();
  });
  // A cancel asked before the routine was set is taken as if it came now.
  if (packet.cancel_requested()) cancel();
}

std::uint32_t UdpRequestIntake::request(platform::kernel::Request& packet, std::uint64_t process,
                                        std::uint64_t file) {
  const std::uint32_t function = (packet.code() >> 2) & 0xFFF;
  const std::uint32_t least_output =
      function == function::kUdpInject ? 32 : (t_.family_ == 6 ? kUdpHeaderV6 : kUdpHeaderV4);
  if (platform::kernel::current_irql() != platform::kernel::Irql::passive ||
      process != t_.setup_.owner_process || file != t_.setup_.owner_file ||
      packet.system_buffer() == nullptr || packet.input_length() > kMostRequestBytes ||
      packet.output_length() > kMostRequestBytes ||
      (function != function::kUdpRead && function != function::kUdpInject &&
       function != function::kUdpTargets) ||
      packet.code() != native_code(function) || packet.output_length() < least_output ||
      !t_.setup_.owner_holds()) {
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
  std::size_t index = t_.requests_.size();
  std::uint64_t sequence = 0;
  {
    std::lock_guard guard(t_.lock_);
    if (t_.stopping_) return STATUS_DELETE_PENDING;
    std::size_t slot = kUdpScopes;
    for (std::size_t i = 0; i < t_.scopes_.size(); ++i) {
      if (t_.scopes_[i].used && t_.scopes_[i].id == scope_id) slot = i;
    }
    if (slot == kUdpScopes) return STATUS_DEVICE_BUSY;
    UdpScopeSlot& s = t_.scopes_[slot];
    const bool read = function == function::kUdpRead;
    if (t_.fenced_.load() || s.fenced || !s.published ||
        (read ? s.pending_reads >= 1 : s.pending_requests >= 2)) {
      return STATUS_DEVICE_BUSY;
    }
    const std::optional<std::size_t> entry =
        header ? reply_entry_locked(slot, function, *header) : std::nullopt;
    for (std::size_t i = 0; i < t_.requests_.size(); ++i) {
      if (t_.requests_[i].used && t_.requests_[i].request == request_id) return STATUS_DEVICE_BUSY;
      if (!t_.requests_[i].used && index == t_.requests_.size()) index = i;
    }
    if (index == t_.requests_.size() ||
        t_.request_sequence_ == std::numeric_limits<std::uint64_t>::max()) {
      return STATUS_DEVICE_BUSY;
    }
    // The request's record, filled before the request is queued.
    UdpRequestRecord& r = t_.requests_[index];
    r = UdpRequestRecord{};
    r.used = true;
    r.state = 1;
    r.function = function;
    r.output_length = packet.output_length();
    r.scope = slot;
    r.entry = entry;
    r.request = request_id;
    r.sequence = ++t_.request_sequence_;
    sequence = r.sequence;
    r.input.assign(input.begin(), input.end());
    r.packet = packet.shared_from_this();
    if (read) {
      ++s.pending_reads;
    } else {
      ++s.pending_requests;
    }
    if (entry) {
      ++t_.entries_[*entry].references;
      ++t_.flows_[t_.entries_[*entry].flow].references;
    }
  }
  arm_cancel(packet, index, sequence);
  t_.signal();
  return STATUS_PENDING;
}

}  // namespace quorvan::driver
