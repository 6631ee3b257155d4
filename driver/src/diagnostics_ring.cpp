#include "diagnostics_ring.hpp"

#include <algorithm>
#include <limits>
#include <mutex>

#include "base/little_endian.hpp"

namespace quorvan::driver {

namespace kernel = platform::kernel;

namespace {

constexpr std::uint32_t kRefused = 1;
constexpr std::size_t kMostSlots = 64;

bool all_zero(const Id16& id) {
  return std::all_of(id.begin(), id.end(), [](auto b) { return b == 0; });
}

template <class T>
void put(DiagnosticEntry& entry, std::size_t at, T value) {
  base::store_le<T>(entry.bytes.data() + at, value);
}

}  // namespace

std::unique_ptr<DiagnosticsRing> DiagnosticsRing::create(const Id16& driver, const Id16& service) {
  if (kernel::current_irql() != kernel::Irql::passive) return nullptr;
  if (all_zero(driver) || all_zero(service) || driver == service) return nullptr;
  return std::unique_ptr<DiagnosticsRing>(new DiagnosticsRing(driver, service));
}

DiagnosticEntry DiagnosticsRing::serialize(std::uint64_t sequence, const DiagnosticEvent& e) {
  DiagnosticEntry entry;
  put<std::uint64_t>(entry, 0, sequence);
  put<std::uint64_t>(entry, 8, e.native_ms);
  put<std::uint64_t>(entry, 16, e.scope);
  put<std::uint64_t>(entry, 24, e.receipt);
  put<std::uint64_t>(entry, 32, e.endpoint);
  put<std::uint64_t>(entry, 40, e.flow);
  put<std::uint64_t>(entry, 48, e.filter);
  put<std::uint64_t>(entry, 56, e.generation);
  put<std::uint32_t>(entry, 64, e.metadata);
  put<std::uint32_t>(entry, 68, e.bounded);
  put<std::uint32_t>(entry, 72, e.callout);
  put<std::uint16_t>(entry, 76, e.layer);
  put<std::uint16_t>(entry, 78, e.kind);
  put<std::uint32_t>(entry, 80, e.status);
  put<std::uint32_t>(entry, 84, e.action_before);
  put<std::uint32_t>(entry, 88, e.action);
  put<std::uint32_t>(entry, 92, e.rights_before);
  put<std::uint32_t>(entry, 96, e.rights_after);
  put<std::uint32_t>(entry, 100, e.detail);
  put<std::uint32_t>(entry, 104, e.pending_work);
  put<std::uint32_t>(entry, 108, e.callbacks);
  put<std::uint32_t>(entry, 112, e.flows);
  put<std::uint32_t>(entry, 116, e.streams);
  put<std::uint64_t>(entry, 120, e.endpoint_sequence);
  put<std::uint64_t>(entry, 128, e.flow_sequence);
  put<std::uint64_t>(entry, 136, e.capture_sequence);
  put<std::uint32_t>(entry, 144, e.compartment);
  put<std::uint32_t>(entry, 148, e.interface_index);
  put<std::uint32_t>(entry, 152, e.subinterface_index);
  put<std::uint32_t>(entry, 156, e.payload_bytes);
  std::copy(e.local.begin(), e.local.end(), entry.bytes.begin() + 160);
  std::copy(e.remote.begin(), e.remote.end(), entry.bytes.begin() + 176);
  std::copy(e.physical_exit.begin(), e.physical_exit.end(), entry.bytes.begin() + 192);
  put<std::uint64_t>(entry, 208, e.policy);
  put<std::uint32_t>(entry, 216, e.target_index);
  put<std::uint32_t>(entry, 220, e.target_flags);
  put<std::uint16_t>(entry, 224, e.local_port);
  put<std::uint16_t>(entry, 226, e.remote_port);
  put<std::uint32_t>(entry, 228, e.operation);
  put<std::uint64_t>(entry, 232, e.work_generation);
  put<std::uint64_t>(entry, 240, e.request);
  put<std::uint32_t>(entry, 248, e.packet_count);
  put<std::uint32_t>(entry, 252, e.observation_flags);
  put<std::uint32_t>(entry, 256, e.family);
  return entry;
}

void DiagnosticsRing::record(const DiagnosticEvent& event) {
  if (kernel::current_irql() > kernel::Irql::dispatch) return;
  std::lock_guard guard(lock_);
  // 1. A refused event takes no sequence number.
  if (next_ == 0 || event.kind == 0 || event.kind > 33 || event.bounded > 12) return;
  // 2.
  if (stopped_ || next_ == std::numeric_limits<std::uint64_t>::max()) {
    stopped_ = true;
    return;
  }
  // 3.
  entries_[(next_ - 1) % kEntries] = serialize(next_, event);
  ++next_;
  if (stored_ == kEntries) {
    ++overwritten_;
  } else {
    ++stored_;
  }
}

std::uint32_t DiagnosticsRing::query(ByteView request, std::uint64_t now_ms,
                                     std::span<const DrainSlot> slots,
                                     std::span<std::uint8_t> output, std::uint32_t& written) {
  written = 0;
  // 1.
  auto decoded = decode_eqt2(request);
  if (!decoded) return kRefused;
  Eqr2 reply;
  reply.request_id = decoded->request_id;
  reply.driver = driver_;
  reply.service = service_;
  reply.session = decoded->session;
  reply.now_ms = now_ms;
  reply.after = decoded->after;
  std::uint32_t refusal = 0;
  {
    // 2. The page is taken under the lock; the record is written after it.
    std::lock_guard guard(lock_);
    refusal = decoded->mode == 1 ? drain_page(*decoded, slots, reply) : event_page(*decoded, reply);
  }
  if (refusal != 0) return refusal;
  const std::size_t size = kEqr2HeaderBytes + kDiagnosticEntryBytes * reply.entries.size();
  // No partial answer: an output too small for the page refuses it.
  if (output.size() < size) return kRefused;
  const Bytes bytes = encode(reply);
  std::fill(output.begin(), output.end(), std::uint8_t{0});
  std::copy(bytes.begin(), bytes.end(), output.begin());
  written = static_cast<std::uint32_t>(bytes.size());
  return 0;
}

std::uint32_t DiagnosticsRing::event_page(const Eqt2& request, Eqr2& reply) const {
  // 1-2.
  if (next_ == 0 || stored_ > kEntries) return kRefused;
  const std::uint64_t newest = next_ - 1;
  if (newest < stored_ || request.after > newest) return kRefused;
  // 3-4.
  const std::uint64_t oldest = stored_ != 0 ? next_ - stored_ : 0;
  std::uint64_t start = request.after + 1;
  std::uint32_t flags = 0;
  if (oldest != 0 && start < oldest) {
    start = oldest;
    flags |= 2;
  }
  // 5.
  const std::uint64_t count =
      start > newest ? 0 : std::min<std::uint64_t>(request.limit, next_ - start);
  // 7.
  if (count > 0 && start + count - 1 < newest) flags |= 1;
  if (stopped_) flags |= 4;
  // 8.
  reply.first = oldest;
  reply.last = newest;
  reply.overwritten = overwritten_;
  reply.flags = flags;
  for (std::uint64_t s = start; s < start + count; ++s) {
    reply.entries.push_back(entries_[(s - 1) % kEntries]);
  }
  return 0;
}

std::uint32_t DiagnosticsRing::drain_page(const Eqt2& request, std::span<const DrainSlot> slots,
                                          Eqr2& reply) {
  // 1.
  if (request.after > kMostSlots || slots.size() > kMostSlots) return kRefused;
  std::uint64_t previous = 0;
  for (const auto& slot : slots) {
    if (slot.cursor < 1 || slot.cursor > kMostSlots || slot.cursor <= previous) return kRefused;
    if (slot.scope == 0) return kRefused;
    previous = slot.cursor;
  }
  // 2.
  const auto from = std::find_if(slots.begin(), slots.end(),
                                 [&](const DrainSlot& s) { return s.cursor > request.after; });
  const auto left = static_cast<std::size_t>(slots.end() - from);
  const std::size_t count = std::min<std::size_t>(request.limit, left);
  // 4.
  reply.first = slots.empty() ? 0 : slots.front().cursor;
  reply.last = slots.empty() ? 0 : slots.back().cursor;
  reply.flags = left > count ? 1 : 0;
  reply.snapshot = 1;
  reply.slots = static_cast<std::uint32_t>(slots.size());
  // 5.
  for (auto it = from; it != from + static_cast<std::ptrdiff_t>(count); ++it) {
    DiagnosticEvent event;
    event.kind = kDrainSlotKind;
    event.native_ms = it->step_since;
    event.scope = it->scope;
    event.endpoint = it->endpoint;
    event.generation = it->fenced_at;
    event.status = it->step;
    event.detail = it->detail;
    event.pending_work = it->pending_tcp;
    event.callbacks = it->udp_endpoints;
    event.flows = it->udp_flows;
    event.packet_count = it->udp_io;
    reply.entries.push_back(serialize(it->cursor, event));
  }
  return 0;
}

}  // namespace quorvan::driver
