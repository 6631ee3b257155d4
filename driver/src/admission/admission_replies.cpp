// The admission coordinator's read-only replies: the retirement enumeration (action 7), the
// unload status (action 9) and the refusal ring read back (action 10).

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

std::uint32_t AdmissionReplies::enumerate(ByteView request, RetirementAnswer& out) {
  out = RetirementAnswer{};
  {
    std::lock_guard guard(t_.mutex_);
    if (!t_.owner_) return G2_NOT_VERIFIED;
  }
  std::lock_guard writer(t_.writer_);
  refusals_.begin(request);
  t_.diag_.phase = kPhaseEnumerate;
  AdmissionCallReport reported{refusals_, kEntryEnumerate, admission::kRetirement};
  const auto finish = [&](std::uint32_t result) {
    reported.result = result;
    return result;
  };
  const auto binding = admission::request_binding(request);
  const auto length = static_cast<std::uint32_t>(request.size());
  const auto read = read_admission_header(request);
  if (length != kAdmissionHeaderBytes || !binding ||
      read->header.action != admission::kRetirement || read->header.lease_ms != 0 ||
      read->header.authorization != 0 || read->header.application_bytes != 0 ||
      read->header.descriptor_bytes != 0) {
    return finish(refusals_.fail(admission_step::G2A_KIND_PREFILTER, kStepEnumShape, kNoPlace,
                                 length != kAdmissionHeaderBytes ? 1 : 2, 0));
  }
  // The end form unless a row is found.
  out.request_id = t_.diag_.request;
  // Nothing installed: the end at once.
  const std::uint32_t opened = opening_.open(binding->installation, false);
  if (opened == G2_NOT_FOUND) return finish(G2_OK);
  if (opened != G2_OK) return finish(opened);
  t_.diag_.phase = kPhaseEnumerate;
  // The same user's active row with the next generation after the cursor.
  std::lock_guard guard(t_.mutex_);
  std::size_t found = admission::kRows;
  for (std::size_t i = 0; i < admission::kRows; ++i) {
    const auto& b = t_.state_.selections[i].binding;
    if (!t_.rows_[i].active || b.descriptor != binding->descriptor ||
        b.selection <= binding->selection) {
      continue;
    }
    if (found == admission::kRows || b.selection < t_.state_.selections[found].binding.selection) {
      found = i;
    }
  }
  if (found == admission::kRows) return finish(G2_OK);
  // The row's stored header, with this request's id and action, the current authorization and
  // no blobs.
  AdmissionHeader next = t_.rows_[found].record.header();
  next.request_id = t_.diag_.request;
  next.action = admission::kRetirement;
  next.authorization = t_.state_.selections[found].authorization;
  next.application_bytes = 0;
  next.descriptor_bytes = 0;
  out.next = next;
  return finish(G2_OK);
}

bool AdmissionReplies::unload_shape(ByteView request, std::uint32_t action) const {
  if (request.size() != kAdmissionHeaderBytes || !admission::request_binding(request)) {
    return false;
  }
  const AdmissionHeader h = read_admission_header(request)->header;
  return h.action == action && h.lease_ms == 0 && h.application_bytes == 0 &&
         h.descriptor_bytes == 0 && (action != admission::kUnloadStatus || h.authorization == 0);
}

std::uint32_t AdmissionReplies::unload_read(ByteView request, std::uint32_t action) {
  {
    std::lock_guard guard(t_.mutex_);
    if (!t_.owner_) return unload_shape(request, action) ? G2_OK : G2_NOT_VERIFIED;
  }
  refusals_.begin(request);
  t_.diag_.phase = kPhaseControl;
  std::uint32_t answer = G2_OK;
  if (!unload_shape(request, action)) {
    answer = refusals_.fail(admission_step::G2A_KIND_PREFILTER, kStepControlShape, kNoPlace, 3, 0);
  } else if (action == admission::kUnloadStatus) {
    // The status reads the owner's counts, so it keeps the installation comparison; the
    // refusal read must be able to explain exactly such a mismatch.
    const Id16 installation = read_admission_header(request)->header.installation;
    std::lock_guard guard(t_.mutex_);
    const bool bound = std::any_of(t_.installation_.begin(), t_.installation_.end(),
                                   [](std::uint8_t b) { return b != 0; });
    if (bound && t_.installation_ != installation) {
      answer = refusals_.fail(admission_step::G2A_KIND_VALUE_REFUSED, kStepOpenInstallationMismatch,
                              kNoPlace, 0, 0);
    }
  }
  refusals_.report(kEntryControl, action, answer);
  return answer;
}

std::uint32_t AdmissionReplies::unload_status(ByteView request, const Id16& driver,
                                              std::array<std::uint8_t, 64>& out) {
  out.fill(0);
  std::lock_guard writer(t_.writer_);
  if (unload_read(request, admission::kUnloadStatus) != G2_OK) return G2_NOT_VERIFIED;
  UnloadStatus status;
  status.request_id = read_admission_header(request)->header.request_id;
  unload_.unload_counts(status.established, status.pending);
  {
    std::lock_guard guard(t_.mutex_);
    if (t_.owner_) {
      status.receipts = static_cast<std::uint32_t>(
          std::count_if(t_.state_.receipts.begin(), t_.state_.receipts.end(),
                        [](const admission::Receipt& r) { return r.sequence != 0; }));
      status.created = static_cast<std::uint32_t>(std::count_if(
          t_.created_.begin(), t_.created_.end(), [](std::uint64_t p) { return p != 0; }));
      status.removing = t_.removing_ ? 1 : 0;
      status.active_rows = static_cast<std::uint32_t>(std::count_if(
          t_.rows_.begin(), t_.rows_.end(), [](const AdmissionRow& row) { return row.active; }));
      status.operational = t_.operational_ ? 1 : 0;
    }
  }
  status.capabilities = kBuildCapabilities;
  status.driver = driver;
  const Bytes answer = encode(status);
  std::copy(answer.begin(), answer.end(), out.begin());
  return G2_OK;
}

std::uint32_t AdmissionReplies::read_refusals(ByteView request, const Id16& driver,
                                              std::array<std::uint8_t, 2112>& out) {
  out.fill(0);
  std::lock_guard writer(t_.writer_);
  if (unload_read(request, admission::kRefusals) != G2_OK) return G2_NOT_VERIFIED;
  const AdmissionHeader header = read_admission_header(request)->header;
  // The request's authorization word carries the cursor: the last sequence already read.
  const std::uint64_t cursor = header.authorization;
  RefusalList list;
  list.request_id = header.request_id;
  list.driver = driver;
  {
    std::lock_guard guard(t_.ring_mutex_);
    list.total = t_.ring_total_;
    if (cursor < list.total) {
      list.first = std::max<std::uint64_t>(
          list.total > kRingEntries ? list.total - kRingEntries + 1 : 1, cursor + 1);
      for (std::uint64_t seq = list.first; seq <= list.total && list.count < kRingEntries;
           ++seq, ++list.count) {
        const AdmissionRefusal& e = t_.ring_[(seq - 1) % kRingEntries];
        list.entries[list.count] =
            AdmissionRefusalEntry{e.seq,      e.request, e.tick,   e.step, e.status, e.observed,
                                  e.expected, e.entry,   e.action, e.kind, e.where,  e.state};
      }
    }
  }
  static_assert(kRingEntries == kRefusalListEntries);
  const Bytes answer = encode(list);
  std::copy(answer.begin(), answer.end(), out.begin());
  return G2_OK;
}

}  // namespace quorvan::driver
