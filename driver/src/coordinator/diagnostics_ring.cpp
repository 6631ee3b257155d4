#include "diagnostics_ring.hpp"

#include <algorithm>
#include <limits>
#include <mutex>

namespace quorvan::driver {

namespace kernel = platform::kernel;

namespace {

constexpr std::uint32_t kRefused = 1;
constexpr std::size_t kMostSlots = 64;

bool all_zero(const Id16& id) {
  return std::all_of(id.begin(), id.end(), [](auto b) { return b == 0; });
}

}  // namespace

std::unique_ptr<DiagnosticsRing> DiagnosticsRing::create(const Id16& driver, const Id16& service) {
  if (kernel::current_irql() != kernel::Irql::passive) return nullptr;
  if (all_zero(driver) || all_zero(service) || driver == service) return nullptr;
  return std::unique_ptr<DiagnosticsRing>(new DiagnosticsRing(driver, service));
}

void record_classify_actions(DiagnosticEvent& event, const platform::filtering::ClassifyValues& v,
                             const platform::filtering::CalloutDecision& decision) {
  namespace filtering = platform::filtering;
  using Kind = filtering::CalloutDecision::Kind;
  event.metadata = v.metadata_fields;
  event.action_before = v.action;
  event.rights_before = v.rights;
  event.rights_after = v.rights;
  if (decision.clear_write_right) event.rights_after &= ~filtering::kRightActionWrite;
  if (decision.kind == Kind::permit) {
    event.action_after = filtering::kActionPermit;
  } else if (decision.kind == Kind::block) {
    event.action_after = filtering::kActionBlock;
    event.rights_after = v.rights & ~filtering::kRightActionWrite;
  } else {
    const bool writable = (v.rights & filtering::kRightActionWrite) != 0;
    event.action_after =
        writable && v.action != filtering::kActionBlock ? filtering::kActionContinue : v.action;
  }
}

void DiagnosticsRing::record(const DiagnosticEvent& event) {
  if (kernel::current_irql() > kernel::Irql::dispatch) return;
  std::lock_guard guard(lock_);
  // A refused event takes no sequence number.
  if (next_ == 0 || event.kind == 0 || event.kind > 33 || event.role > 12) return;
  if (stopped_ || next_ == std::numeric_limits<std::uint64_t>::max()) {
    stopped_ = true;
    return;
  }
  entries_[(next_ - 1) % kEntries] = DiagnosticEntry::of(next_, event);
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
    // The page is taken under the lock; the record is written after it.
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
  // The ring holds events and the page starts at one it has had.
  if (next_ == 0 || stored_ > kEntries) return kRefused;
  const std::uint64_t newest = next_ - 1;
  if (newest < stored_ || request.after > newest) return kRefused;
  // Where the page starts, flagged when the oldest asked for is gone.
  const std::uint64_t oldest = stored_ != 0 ? next_ - stored_ : 0;
  std::uint64_t start = request.after + 1;
  std::uint32_t flags = 0;
  if (oldest != 0 && start < oldest) {
    start = oldest;
    flags |= 2;
  }
  const std::uint64_t count =
      start > newest ? 0 : std::min<std::uint64_t>(request.limit, next_ - start);
  if (count > 0 && start + count - 1 < newest) flags |= 1;
  if (stopped_) flags |= 4;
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
  if (request.after > kMostSlots || slots.size() > kMostSlots) return kRefused;
  std::uint64_t previous = 0;
  for (const auto& slot : slots) {
    if (slot.cursor < 1 || slot.cursor > kMostSlots || slot.cursor <= previous) return kRefused;
    if (slot.scope == 0) return kRefused;
    previous = slot.cursor;
  }
  const auto from = std::find_if(slots.begin(), slots.end(),
                                 [&](const DrainSlot& s) { return s.cursor > request.after; });
  const auto left = static_cast<std::size_t>(slots.end() - from);
  const std::size_t count = std::min<std::size_t>(request.limit, left);
  reply.first = slots.empty() ? 0 : slots.front().cursor;
  reply.last = slots.empty() ? 0 : slots.back().cursor;
  reply.flags = left > count ? 1 : 0;
  reply.snapshot = 1;
  reply.slots = static_cast<std::uint32_t>(slots.size());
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
    reply.entries.push_back(DiagnosticEntry::of(it->cursor, event));
  }
  return 0;
}

}  // namespace quorvan::driver
