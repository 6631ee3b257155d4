// The route service's selections (GAI1 actions 1, 3, 4, 5, 6 and 8): a select persists six
// filters for the application, an unselect leaves a tombstone, and each live row is proved by
// its inventory before it answers.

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
using admission_step::G2A_KIND_PREFILTER;
using admission_step::G2A_KIND_STATE_REFUSED;
using admission_step::G2A_KIND_VALUE_REFUSED;

std::uint32_t AdmissionSelections::control(ByteView request, std::uint64_t ceiling,
                                           std::uint64_t now, AdmissionControl& out) {
  out = {};
  {
    std::lock_guard guard(t_.mutex_);
    if (!t_.owner_ || request.empty()) return G2_NOT_VERIFIED;
  }
  std::lock_guard writer(t_.writer_);
  refusals_.begin(request);
  const auto read = read_admission_header(request);
  const std::uint32_t action = read ? read->header.action : 0;
  AdmissionCallReport reported{refusals_, kEntryControl, action};
  const auto finish = [&](std::uint32_t result) {
    reported.result = result;
    return result;
  };
  if (request.size() == kAdmissionHeaderBytes && action == admission::kInstallationPolicy) {
    return finish(policy_.installation_policy(request));
  }
  t_.diag_.phase = kPhaseControl;
  const auto binding = admission::request_binding(request);
  if (!binding) {
    return finish(refusals_.fail(G2A_KIND_PREFILTER, kStepControlShape, kNoPlace, 1, 0));
  }
  const std::uint32_t ms = read->header.lease_ms;
  const std::uint64_t authorization = read->header.authorization;
  if (action == admission::kSelect) return finish(select(request, out));
  if (request.size() != kAdmissionHeaderBytes || read->header.application_bytes != 0 ||
      read->header.descriptor_bytes != 0 || binding->selection == 0) {
    return finish(refusals_.fail(G2A_KIND_PREFILTER, kStepControlShape, kNoPlace, 2, 0));
  }
  // Nothing installed yet leaves every row empty, so the selection is unknown below.
  if (const std::uint32_t opened = opening_.open(binding->installation, false);
      opened != G2_OK && opened != G2_NOT_FOUND) {
    return finish(opened);
  }
  t_.diag_.phase = kPhaseControl;
  std::size_t row = admission::kRows;
  {
    std::lock_guard guard(t_.mutex_);
    for (std::size_t i = 0; i < admission::kRows; ++i) {
      if (t_.state_.selections[i].binding.selection != 0 &&
          admission::binding_equal(t_.state_.selections[i].binding, *binding)) {
        row = i;
      }
    }
  }
  if (row == admission::kRows) {
    return finish(
        refusals_.fail(G2A_KIND_STATE_REFUSED, kStepControlSelectionUnknown, kNoPlace, 0, 0));
  }
  if (action == admission::kUnselect && ms == 0) return finish(unselect(row, authorization, out));
  // A live row's filters, read back as the engine holds them, before anything is answered.
  if (const auto refused = inventory(row, kStepControlInventoryRow)) return finish(*refused);
  std::lock_guard guard(t_.mutex_);
  admission::Selection& selection = t_.state_.selections[row];
  AdmissionRow& extra = t_.rows_[row];
  if (!extra.active) {
    if (action == admission::kStatus && ms == 0) {
      out.selection = selection.binding.selection;
      out.authorization = selection.authorization;
      return finish(G2_OK);
    }
    return finish(
        refusals_.fail(G2A_KIND_STATE_REFUSED, kStepControlInactive, row_place(row), action, 0));
  }
  if (!t_.owner_) {
    return finish(refusals_.fail(G2A_KIND_STATE_REFUSED, kStepControlState, kNoPlace, 1, 0));
  }
  // Route authority is given only by a publication (action 2 included, never here), and a
  // Direct lease never carries a scope.
  std::uint32_t answer = G2_NOT_VERIFIED;
  if (action == admission::kRevoke && ms == 0 && authorization == selection.authorization) {
    extra.verified = false;
    admission::revoke(selection);
    answer = G2_OK;
  } else if (action == admission::kStatus && ms == 0) {
    answer = G2_OK;
  } else if (action == admission::kLeaseDirect && extra.verified && ms >= 1 && ms <= 30000 &&
             ceiling > now && ceiling - now <= ms) {
    answer = t_.barrier(extra)
                 ? G2A_BARRIER_PENDING
                 : admission::authorize(selection, selection.binding, admission::kDirect,
                                        authorization, now, ceiling, 0, 0);
  }
  if (answer != G2_OK) {
    refusals_.fail(G2A_KIND_STATE_REFUSED, kStepControlRefused, row_place(row), action, answer);
    return finish(answer);
  }
  out.selection = selection.binding.selection;
  out.authorization = selection.authorization;
  if (selection.until > now) {
    out.remaining =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(selection.until - now, 30000));
  }
  return finish(G2_OK);
}

std::uint32_t AdmissionSelections::select(ByteView request, AdmissionControl& out) {
  t_.diag_.phase = kPhaseSelect;
  const auto length = static_cast<std::uint32_t>(request.size());
  const auto binding = admission::request_policy(request);
  if (!binding) return refusals_.fail(G2A_KIND_PREFILTER, kStepSelectPolicy, kNoPlace, 1, 0);
  const AdmissionHeader header = read_admission_header(request)->header;
  const std::uint32_t shape = header.selection != 0       ? 2
                              : header.authorization != 0 ? 3
                              : header.lease_ms != 0      ? 4
                                                          : 0;
  if (shape != 0) {
    return refusals_.fail(G2A_KIND_PREFILTER, kStepSelectPolicy, kNoPlace, shape, length);
  }
  if (const std::uint32_t opened = opening_.open(binding->installation, true); opened != G2_OK) {
    return opened;
  }
  t_.diag_.phase = kPhaseSelect;
  std::unique_lock guard(t_.mutex_);
  // The same application for the same user keeps its row.
  std::size_t row = admission::kRows;
  for (std::size_t i = 0; i < admission::kRows && row == admission::kRows; ++i) {
    const auto& b = t_.state_.selections[i].binding;
    if (b.selection != 0 && b.application == binding->application &&
        b.descriptor == binding->descriptor) {
      row = i;
    }
  }
  for (std::size_t i = 0; i < admission::kRows && row == admission::kRows; ++i) {
    if (t_.state_.selections[i].binding.selection == 0) row = i;
  }
  if (row == admission::kRows) {
    refusals_.fail(G2A_KIND_STATE_REFUSED, kStepSelectLimit, kNoPlace, 1, 0);
    return G2_LIMIT;
  }
  if (std::max(binding->floor, t_.floor_) == std::numeric_limits<std::uint64_t>::max()) {
    refusals_.fail(G2A_KIND_STATE_REFUSED, kStepSelectLimit, row_place(row), 2, 0);
    return G2_LIMIT;
  }
  admission::Selection& selection = t_.state_.selections[row];
  AdmissionRow& extra = t_.rows_[row];
  if (t_.barrier(extra)) {
    refusals_.fail(G2A_KIND_STATE_REFUSED, kStepSelectBarrier, row_place(row), 0, 0);
    return G2A_BARRIER_PENDING;
  }
  // A request from an older floor never replaces a newer selection.
  if (selection.binding.selection != 0 && selection.binding.account == binding->account &&
      selection.binding.floor > binding->floor) {
    return refusals_.fail(G2A_KIND_STATE_REFUSED, kStepSelectFloor, row_place(row), 0, 0);
  }
  // The old authority is fenced first.
  selection.effective = false;
  admission::revoke(selection);
  // The new generation's policy record.
  admission::Binding next = *binding;
  // The generation above every one given or stored, advanced now so a failed select never
  // gives it again.
  next.selection = std::max(binding->floor, t_.floor_) + 1;
  t_.floor_ = next.selection;
  admission::SelectionRecord record{next.selection, Bytes(request.begin(), request.end())};
  AdmissionHeader stored = record.header();
  stored.selection = next.selection;
  record.set_header(stored);
  const admission::SelectionRecord previous = extra.record;
  // The objects are written outside the lock: the engine calls back into the callouts.
  guard.unlock();
  std::array<std::uint64_t, admission::kRoles> ids{};
  if (const auto refused =
          admission::ga_add_selection(t_.kernel_.wfp, t_.session_, previous, record, ids)) {
    return refusals_.refuse(*refused);
  }
  guard.lock();
  // Every authority field cleared.
  selection = admission::Selection{};
  selection.binding = next;
  extra.active = true;
  extra.verified = true;
  extra.record = std::move(record);
  extra.filters = ids;
  if (!t_.owner_ || !t_.operational_) {
    return refusals_.fail(G2A_KIND_STATE_REFUSED, kStepSelectState, row_place(row),
                          t_.owner_ ? 2 : 1, 0);
  }
  selection.effective = true;
  out.selection = next.selection;
  out.authorization = selection.authorization;
  return G2_OK;
}

std::optional<std::uint32_t> AdmissionSelections::inventory(std::size_t row, std::uint32_t step) {
  admission::SelectionRecord record;
  std::array<std::uint64_t, admission::kRoles> ids{};
  {
    std::lock_guard guard(t_.mutex_);
    if (!t_.rows_[row].active) return std::nullopt;
    record = t_.rows_[row].record;
    ids = t_.rows_[row].filters;
  }
  const auto refused = admission::ga_inventory_row(t_.kernel_.wfp, record, true, ids,
                                                   static_cast<std::uint32_t>(row));
  if (!refused) return std::nullopt;
  // An access list refused inside is recorded as such; anything else is the caller's step.
  if (refused->step == kStepFilterAcl) return refusals_.refuse(*refused);
  return refusals_.fail(G2A_KIND_VALUE_REFUSED, step, row_place(row), refused->step,
                        refused->observed);
}

std::uint32_t AdmissionSelections::unselect(std::size_t row, std::uint64_t previous,
                                            AdmissionControl& out) {
  t_.diag_.phase = kPhaseUnselect;
  std::unique_lock guard(t_.mutex_);
  admission::Selection& selection = t_.state_.selections[row];
  AdmissionRow& extra = t_.rows_[row];
  // Unselecting again changes nothing.
  if (extra.active) {
    if (t_.barrier(extra)) {
      refusals_.fail(G2A_KIND_STATE_REFUSED, kStepUnselectBarrier, row_place(row), 0, 0);
      return G2A_BARRIER_PENDING;
    }
    guard.unlock();
    if (const auto refused = inventory(row, kStepUnselectInventoryRow)) return *refused;
    guard.lock();
    if (previous != selection.authorization) {
      return refusals_.fail(G2A_KIND_STATE_REFUSED, kStepUnselectAuthorization, row_place(row), 0,
                            0);
    }
    admission::revoke(selection);
    selection.effective = false;
    const admission::SelectionRecord record = extra.record;
    guard.unlock();
    // A tombstone has no filters.
    if (const auto refused = admission::ga_remove_selection(t_.kernel_.wfp, t_.session_, record)) {
      return refusals_.refuse(*refused);
    }
    guard.lock();
    // The row stays as a tombstone with its binding and generation.
    AdmissionHeader tombstone = extra.record.header();
    tombstone.action = admission::kUnselect;
    extra.record.set_header(tombstone);
    extra.filters = {};
    extra.active = false;
    extra.verified = false;
  }
  out.selection = selection.binding.selection;
  out.authorization = selection.authorization;
  return G2_OK;
}

}  // namespace quorvan::driver
