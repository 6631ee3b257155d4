// The admission coordinator's refusal ring and event log: the first refusal of each call recorded
// under the writer and reported once at its end, the routing and dispatch refusals, and the
// ring read back oldest first; it lives outside the owner, so it is still readable after
// shutdown.

#include "admission_coordinator.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <tuple>

#include "admission_requests.hpp"
#include "base/little_endian.hpp"
#include "driver/native_codes.hpp"
#include "platform/model/filter_engine.hpp"

namespace quorvan::driver {

using namespace admission_detail;
using namespace result;

// Each call's refusal travels through one shared diagnostic slot: begin clears it, fail or refuse
// fills it with the first refusal, and report takes it out and feeds both the ring and the event
// log. Dispatch refusals pass by the slot: report_dispatch feeds both outputs itself, while
// report_routing and the unload refusals reach the ring only. The slot takes no lock of its own,
// the ring and the log counters are guarded by ring_mutex_, and the owner's flags by mutex_.
// Destruction repeats the shutdown, which finds nothing left to release if it already ran.
AdmissionCoordinator::~AdmissionCoordinator() {
  lifecycle_.shutdown();
}

std::uint64_t AdmissionTables::now() const {
  return kernel_.interrupt_time_ms();
}

void AdmissionRefusals::ring_write(const AdmissionRefusal& entry) {
  AdmissionRefusal e = entry;
  e.tick = t_.now();
  const bool answered = e.entry == kEntryControl || e.entry == kEntryDispatch;
  // Only control and dispatch entries with a nonzero action get a state, so action 3 gives 10; the
  // rest carry 0.
  e.state = answered && e.action != 0 ? 7 + e.action : 0;
  std::lock_guard guard(t_.ring_mutex_);
  // An empty ring has no newest entry, and the unsigned total minus one would wrap to a
  // meaningless slot.
  if (t_.ring_total_ != 0) {
    // The same refusal again only refreshes the newest entry's time.
    AdmissionRefusal& newest = t_.ring_[(t_.ring_total_ - 1) % kRingEntries];
    // seq and tick are left out, since they differ on each write and no two entries would ever
    // match. Only the newest entry is compared, so A, B, A takes three slots.
    const auto fields = [](const AdmissionRefusal& r) {
      return std::tie(r.request, r.step, r.status, r.observed, r.expected, r.entry, r.action,
                      r.kind, r.where, r.state);
    };
    if (fields(newest) == fields(e)) {
      newest.tick = e.tick;
      return;
    }
  }
  // Numbers start at 1 and entry n sits in slot (n - 1) % kRingEntries, so a full ring overwrites
  // its oldest entry.
  e.seq = ++t_.ring_total_;
  t_.ring_[(e.seq - 1) % kRingEntries] = e;
}

std::vector<AdmissionRefusal> AdmissionRefusals::ring() const {
  std::lock_guard guard(t_.ring_mutex_);
  std::vector<AdmissionRefusal> out;
  // With a ring of 4 and 6 entries written, this starts at 6 - 4 + 1 = 3 and reads slots 2, 3, 0,
  // 1. With nothing written it starts at 1, past the total of 0, and the result is empty.
  const std::uint64_t first = t_.ring_total_ > kRingEntries ? t_.ring_total_ - kRingEntries + 1 : 1;
  for (std::uint64_t seq = first; seq <= t_.ring_total_; ++seq) {
    out.push_back(t_.ring_[(seq - 1) % kRingEntries]);
  }
  return out;
}

void AdmissionRefusals::report_routing(std::uint32_t step, std::uint32_t function,
                                       const std::uint8_t* input, std::uint32_t input_length,
                                       std::uint32_t role) {
  const RoutingReport fields = routing_report_fields(function, input, input_length);
  {
    // The lock covers the owner check only and is dropped before ring_write takes ring_mutex_, so
    // the two are never nested here.
    std::lock_guard guard(t_.mutex_);
    if (!t_.owner_) return;
  }
  AdmissionRefusal e;
  e.request = fields.request_id;
  e.step = step;
  e.observed = function;
  e.expected = role;
  e.entry = kEntryDispatch;
  e.action = fields.action;
  e.kind = admission_step::G2A_KIND_STATE_REFUSED;
  e.where = kPhaseDispatch << 16 | 0xFFFF;
  ring_write(e);
}

void AdmissionRefusals::report_dispatch(std::uint32_t step, std::uint32_t kind,
                                        std::uint32_t action, std::uint32_t observed,
                                        std::uint32_t expected, std::uint64_t request_id,
                                        std::uint32_t extra, std::uint64_t requester) {
  {
    std::lock_guard guard(t_.mutex_);
    if (!t_.owner_) return;
  }
  AdmissionRefusal e;
  e.request = request_id;
  e.step = step;
  e.observed = observed;
  e.expected = expected;
  e.entry = kEntryDispatch;
  e.action = action;
  e.kind = kind;
  e.where = kPhaseDispatch << 16 | 0xFFFF;
  ring_write(e);
  // The read-only replies stay in the ring but must not use up the log's limited packets.
  if (action == admission::kUnloadStatus || action == admission::kRefusals) return;
  std::array<std::uint32_t, 18> words{};
  words[1] = kind;
  words[2] = step;
  words[4] = kEntryDispatch;
  words[5] = action;
  words[6] = e.where;
  words[7] = observed;
  words[8] = expected;
  words[9] = extra;
  words[12] = state_bits();
  // Same layout as in report: the result in the low half, the number of failures, here one, in the
  // high half.
  words[13] = result::G2_NOT_VERIFIED | 1u << 16;
  words[14] = static_cast<std::uint32_t>(requester);
  emit(words);
}

void AdmissionRefusals::unload_note(std::uint32_t step, std::uint32_t observed,
                                    std::uint32_t expected) {
  {
    // mutex_ must be released before writer_ is taken: other paths hold writer_ and then take
    // mutex_, and the opposite order here could deadlock.
    std::lock_guard guard(t_.mutex_);
    if (!t_.owner_) return;
  }
  std::lock_guard writer(t_.writer_);
  unload_refusal(admission_step::G2A_KIND_STATE_REFUSED, step, observed, expected);
}

// Takes no writer lock itself; unload_note calls it with writer_ held.
void AdmissionRefusals::unload_refusal(std::uint32_t kind, std::uint32_t step,
                                       std::uint32_t observed, std::uint32_t expected,
                                       std::uint32_t status) {
  AdmissionRefusal e;
  e.step = step;
  e.observed = observed;
  e.expected = expected;
  e.status = status;
  e.entry = kEntryUnload;
  e.kind = kind;
  e.where = kPhaseUnload << 16 | kNoPlace;
  ring_write(e);
}

std::vector<RoutingRefusal> AdmissionRefusals::refusals() const {
  std::vector<RoutingRefusal> out;
  for (const auto& e : ring()) {
    // Other dispatch refusals share the entry kind, so the step range is what singles out the
    // routing ones. A routing step numbered outside these two bounds would be dropped here.
    if (e.entry != kEntryDispatch || e.step < admission_step::kRoutingNotRouteOwner ||
        e.step > admission_step::kRoutingNotRecoveryOwner) {
      continue;
    }
    out.push_back({e.step, e.observed, e.expected, e.request, e.action});
  }
  return out;
}

void AdmissionRefusals::begin(ByteView request) {
  t_.diag_ = AdmissionDiag{};
  // The request id is the eight bytes at offset 8, so a request under 16 bytes is not read and
  // keeps the default id.
  if (request.size() >= 16) t_.diag_.request = base::load_le<std::uint64_t>(request.data() + 8);
  std::lock_guard guard(t_.mutex_);
  // Remembered so that state_bits can set 0x100 when the engine changed state after the call
  // began.
  t_.diag_epoch_ = t_.bfe_epoch_;
}

// Later failures of the same call only raise the count, so the root refusal is not overwritten by
// its consequences. The fixed result lets a caller return this call directly.
std::uint32_t AdmissionRefusals::fail(std::uint32_t kind, std::uint32_t step, std::uint32_t at,
                                      std::uint32_t observed, std::uint32_t expected,
                                      std::uint32_t status,
                                      const std::array<std::uint32_t, 3>& extra) {
  t_.diag_.fails = std::min<std::uint32_t>(t_.diag_.fails + 1, 0xFFFF);
  if (!t_.diag_.recorded) {
    t_.diag_.recorded = true;
    t_.diag_.kind = kind;
    t_.diag_.step = step;
    t_.diag_.status = status;
    // Phase in the high half, place in the low: phase 3 at 0x12 gives 0x00030012. The mask keeps a
    // large place out of the phase.
    t_.diag_.where = t_.diag_.phase << 16 | (at & 0xFFFF);
    t_.diag_.observed = observed;
    t_.diag_.expected = expected;
    t_.diag_.extra = extra;
  }
  return result::G2_NOT_VERIFIED;
}

std::uint32_t AdmissionRefusals::state_bits() const {
  // The engine's service state as its state query gives it: 3 running, 0 stopped.
  const std::uint32_t engine_state = t_.kernel_.wfp.running() ? 3 : 0;
  // Taken after the engine query, because the engine's state callback locks this mutex too.
  // Callers must not hold it.
  std::lock_guard guard(t_.mutex_);
  std::uint32_t bits = (t_.operational_ ? 0x1u : 0u) | (t_.removing_ ? 0x2u : 0u) |
                       (t_.cleanup_ ? 0x4u : 0u) | (t_.session_ != 0 ? 0x8u : 0u) |
                       (t_.attached_ != nullptr ? 0x10u | 0x40u : 0u) | (t_.query_ ? 0x20u : 0u) |
                       (t_.removal_completed_ ? 0x80u : 0u) |
                       (t_.bfe_epoch_ != t_.diag_epoch_ ? 0x100u : 0u) |
                       (t_.bfe_epoch_ == std::numeric_limits<std::uint64_t>::max() ? 0x200u : 0u) |
                       engine_state << 10 | t_.diag_.undo;
  for (std::uint32_t role = 0; role < admission::kRoles; ++role) {
    if (t_.registered_ && t_.callout_ids_[role] != 0) bits |= 1u << (16 + role);
  }
  const auto rows = static_cast<std::uint32_t>(
      std::count_if(t_.rows_.begin(), t_.rows_.end(),
                    [](const AdmissionRow& r) { return r.record.selection != 0; }));
  // The row count fills the top byte, capped so that it cannot overflow: 3 rows give 0x03000000.
  return bits | std::min<std::uint32_t>(rows, 0xFF) << 24;
}

// Callers leave words 0 and 15 to 17 to be filled here.
void AdmissionRefusals::emit(std::array<std::uint32_t, 18> words) {
  constexpr std::uint32_t kMagic = 0x31413247;  // "G2A1"
  constexpr std::uint32_t kLimit = 16;
  constexpr std::uint32_t kErrorCode = 0xE0470102;
  words[0] = kMagic;
  {
    std::lock_guard guard(t_.ring_mutex_);
    words[15] = ++t_.diag_seen_;
    // Expected value and request id are not part of the identity, so repeats differing only there
    // are suppressed. From fresh counters, A, A, A, B writes A once, then B with word 15 at 4 and
    // word 16 at 2.
    const std::array<std::uint32_t, 6> identity{words[4], words[5], words[2],
                                                words[3], words[6], words[7]};
    if (identity == t_.diag_last_) {
      ++t_.diag_suppressed_;
      return;
    }
    t_.diag_last_ = identity;
    words[16] = t_.diag_suppressed_;
    t_.diag_suppressed_ = 0;
    if (t_.diag_written_ >= kLimit) return;
    // Marks the last packet the limit allows, so a reader knows that silence afterwards does not
    // mean no refusals.
    words[17] = ++t_.diag_written_ == kLimit ? 1 : 0;
  }
  // Built and written outside ring_mutex_, so concurrent packets can land out of order; word 15
  // gives their sequence.
  auto packet =
      platform::kernel::error_log_packet(kErrorCode, words[2], words[3], words[15], words);
  t_.kernel_.write_error_log_entry(kServiceName, std::move(packet));
}

void AdmissionRefusals::report(std::uint32_t entry, std::uint32_t action, std::uint32_t result) {
  const AdmissionDiag d = t_.diag_;
  // Cleared even on success, so a failure the call recovered from cannot leak into the next
  // report.
  t_.diag_ = AdmissionDiag{};
  if (result == result::G2_OK || (result == result::G2_NOT_FOUND &&
                                  (entry == kEntryEnumerate || entry == kEntryInspectFloor))) {
    return;
  }
  // State refusals of ordinary control requests are routine; the read-only replies never spend
  // the budget.
  const bool logged = !(d.recorded && d.kind == admission_step::G2A_KIND_STATE_REFUSED &&
                        entry == kEntryControl && action != admission::kInstallationPolicy) &&
                      !(entry == kEntryControl &&
                        (action == admission::kUnloadStatus || action == admission::kRefusals));
  if (logged) {
    std::array<std::uint32_t, 18> words{};
    // A failing call that recorded no refusal is still reported, with the unrecorded markers and
    // the phase it had reached.
    words[1] = d.recorded ? d.kind : kKindUnrecorded;
    words[2] = d.recorded ? d.step : kStepUnrecorded;
    words[3] = d.recorded ? d.status : 0;
    words[4] = entry;
    words[5] = action;
    words[6] = d.recorded ? d.where : (d.phase << 16 | 0xFFFF);
    words[7] = d.observed;
    words[8] = d.expected;
    words[9] = d.extra[0];
    words[10] = d.extra[1];
    words[11] = d.extra[2];
    words[12] = state_bits();
    words[13] = (result & 0xFFFF) | std::min<std::uint32_t>(d.fails, 0xFFFF) << 16;
    emit(words);
  }
  AdmissionRefusal e;
  e.request = d.request;
  e.entry = entry;
  e.action = action;
  if (d.recorded) {
    e.kind = d.kind;
    e.step = d.step;
    e.status = d.status;
    e.where = d.where;
    e.observed = d.observed;
    e.expected = d.expected;
  } else {
    e.kind = kKindUnrecorded;
    e.step = kStepUnrecorded;
    e.where = d.phase << 16 | 0xFFFF;
  }
  // Reached whether or not the event log was used, so refusals kept out of the log still show in
  // the ring.
  ring_write(e);
}

std::uint32_t AdmissionRefusals::refuse(const admission::Refusal& r) {
  return fail(r.kind, r.step, r.where, r.observed, r.expected, r.status, r.extra);
}

}  // namespace quorvan::driver
