// The recovery tool's calls: every admission object of the installation removed in one
// transaction and the owner's registrations drained, the removal proved, and the selection
// floor read.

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

std::uint32_t AdmissionRemoval::remove(const Id16& installation) {
  std::lock_guard writer(t_.writer_);
  refusals_.begin({});
  t_.diag_.phase = kPhaseRemove;
  AdmissionCallReport reported{refusals_, kEntryRemove, 0};
  const auto finish = [&](std::uint32_t result) {
    t_.cleanup_ = false;
    reported.result = result;
    return result;
  };
  {
    std::lock_guard guard(t_.mutex_);
    if (!t_.owner_) return finish(G2_NOT_VERIFIED);
    // An owner that never bound an installation accepts any, so an orphaned namespace can go.
    const bool bound = std::any_of(t_.installation_.begin(), t_.installation_.end(),
                                   [](std::uint8_t b) { return b != 0; });
    if (bound && t_.installation_ != installation) {
      return finish(refusals_.fail(admission_step::G2A_KIND_VALUE_REFUSED,
                                   kStepRemoveInstallationMismatch, kNoPlace, 0, 0));
    }
    t_.operational_ = false;
    for (auto& selection : t_.state_.selections) admission::revoke(selection);
  }
  t_.cleanup_ = true;
  const std::uint32_t opened = opening_.open(installation, false);
  t_.diag_.phase = kPhaseRemove;
  // Nothing installed: nothing with the admission keys may be left either.
  const std::uint32_t removed = opened == G2_NOT_FOUND ? remove_absent()
                                : opened != G2_OK      ? opened
                                                       : remove_namespace();
  if (removed != G2_OK) return finish(removed);
  {
    std::lock_guard guard(t_.mutex_);
    t_.removing_ = true;
    t_.installation_ = installation;
    for (auto& row : t_.rows_) row = AdmissionRow{};
    for (auto& selection : t_.state_.selections) selection = admission::Selection{};
  }
  const std::uint32_t drained = removed_drain();
  if (drained == G2_OK) {
    std::lock_guard guard(t_.mutex_);
    t_.removal_completed_ = true;
  }
  return finish(drained);
}

std::uint32_t AdmissionRemoval::remove_absent() {
  if (t_.kernel_.wfp.sublayer(admission::kSublayer)) {
    return refusals_.fail(admission_step::G2A_KIND_VALUE_REFUSED, kStepRemoveAbsentSublayer,
                          kNoPlace, 1, 0);
  }
  for (std::uint32_t role = 0; role < admission::kRoles; ++role) {
    if (t_.kernel_.wfp.callout(admission::ga_key(role, 0, false))) {
      return refusals_.fail(admission_step::G2A_KIND_VALUE_REFUSED, kStepRemoveAbsentCallout, role,
                            1, 0);
    }
  }
  return G2_OK;
}

std::uint32_t AdmissionRemoval::remove_namespace() {
  std::vector<std::pair<admission::SelectionRecord, bool>> records;  // with whether live
  {
    std::lock_guard guard(t_.mutex_);
    t_.removing_ = true;
    t_.operational_ = false;
    for (std::size_t i = 0; i < admission::kRows; ++i) {
      t_.state_.selections[i].effective = false;
      admission::revoke(t_.state_.selections[i]);
      if (t_.rows_[i].record.selection != 0)
        records.push_back({t_.rows_[i].record, t_.rows_[i].active});
    }
  }
  // One transaction: a failed delete leaves the namespace as it was.
  const auto aborted = [&](std::uint32_t step, std::uint32_t where, std::uint32_t status) {
    t_.kernel_.wfp.abort(t_.session_);
    return refusals_.fail(admission_step::G2A_KIND_CALL_FAILED, step, where, 0, 0, status);
  };
  if (const std::uint32_t s = t_.kernel_.wfp.begin(t_.session_); s != 0) {
    return refusals_.fail(admission_step::G2A_KIND_CALL_FAILED, kStepRemoveTxnBegin, kNoPlace, 0, 0,
                          s);
  }
  for (const auto& [record, live] : records) {
    for (std::uint32_t role = 0; live && role < admission::kRoles; ++role) {
      const std::uint32_t s = t_.kernel_.wfp.delete_filter_by_key(
          t_.session_, admission::ga_key(role, record.selection, true));
      if (s != 0) return aborted(kStepRemoveFilterDelete, role, s);
    }
  }
  for (const auto& [record, live] : records) {
    if (const std::uint32_t s = t_.kernel_.wfp.delete_provider_context(
            t_.session_, admission::ga_context_key(record.selection));
        s != 0) {
      return aborted(kStepRemoveContextDelete, kNoPlace, s);
    }
  }
  for (std::uint32_t role = 0; role < admission::kRoles; ++role) {
    if (const std::uint32_t s =
            t_.kernel_.wfp.delete_callout(t_.session_, admission::ga_key(role, 0, false));
        s != 0) {
      return aborted(kStepRemoveCalloutDelete, role, s);
    }
  }
  if (const std::uint32_t s = t_.kernel_.wfp.delete_sublayer(t_.session_, admission::kSublayer);
      s != 0) {
    return aborted(kStepRemoveSublayerDelete, kNoPlace, s);
  }
  if (const std::uint32_t s = t_.kernel_.wfp.delete_provider(t_.session_, admission::kProvider);
      s != 0) {
    return aborted(kStepRemoveProviderDelete, kNoPlace, s);
  }
  if (const std::uint32_t s = t_.kernel_.wfp.commit(t_.session_); s != 0) {
    return refusals_.fail(admission_step::G2A_KIND_CALL_FAILED, kStepRemoveCommit, kNoPlace, 0, 0,
                          s);
  }
  if (t_.kernel_.wfp.provider(admission::kProvider)) {
    return refusals_.fail(admission_step::G2A_KIND_VALUE_REFUSED, kStepRemoveProviderStillPresent,
                          kNoPlace, 1, 0);
  }
  return G2_OK;
}

std::uint32_t AdmissionRemoval::removed_drain() {
  t_.diag_.phase = kPhaseRemoveDrain;
  // Every receipt closed; one not associated is freed, an association in flight keeps the
  // drain pending, and an associated flow's context is removed (its flow delete frees the
  // receipt). Removing these observation contexts does not touch the flows themselves.
  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint32_t>> contexts;
  bool pending = false;
  {
    std::lock_guard guard(t_.mutex_);
    for (auto& receipt : t_.state_.receipts) {
      if (receipt.sequence == 0) continue;
      receipt.closed = true;
      if (receipt.established == admission::kMinted) {
        receipt = admission::Receipt{};
      } else if (receipt.established == admission::kAssociating) {
        pending = true;
      } else {
        const std::uint32_t role = receipt.key.tuple.family == 6 ? 3 : 2;
        contexts.emplace_back(receipt.sequence, receipt.key.flow, role);
      }
    }
  }
  for (const auto& [sequence, flow, role] : contexts) {
    if (flow != 0 && t_.callout_ids_[role] != 0) {
      t_.kernel_.wfp.flow_remove_context(flow, admission::ga_layer(role), t_.callout_ids_[role]);
    }
  }
  {
    std::lock_guard guard(t_.mutex_);
    for (const auto& context : contexts) {
      const std::uint64_t sequence = std::get<0>(context);
      pending |= std::any_of(t_.state_.receipts.begin(), t_.state_.receipts.end(),
                             [&](const admission::Receipt& r) { return r.sequence == sequence; });
    }
  }
  // An issued removal is not its completion: a later removal retries.
  if (pending) {
    return refusals_.fail(admission_step::G2A_KIND_STATE_REFUSED, kStepDrainPending, kNoPlace, 0,
                          0);
  }
  // A callout still registered could call into the driver: the removal is not complete.
  if (const auto failed = lifecycle_.unregister_callouts(false)) {
    return refusals_.fail(admission_step::G2A_KIND_CALL_FAILED, kStepDrainCalloutUnregister,
                          failed->first, 0, 0, failed->second);
  }
  if (t_.state_subscription_ != 0) t_.kernel_.wfp.unsubscribe_state(t_.state_subscription_);
  t_.state_subscription_ = 0;
  if (t_.session_ != 0) {
    if (const std::uint32_t s = t_.kernel_.wfp.close_session(t_.session_);
        s != 0 && s != filtering::error::kSessionNotFound) {
      return refusals_.fail(admission_step::G2A_KIND_CALL_FAILED, kStepDrainEngineClose, kNoPlace,
                            0, 0, s);
    }
  }
  t_.session_ = 0;
  return G2_OK;
}

std::uint32_t AdmissionRemoval::recovery_verify(const Id16& installation) {
  if (std::all_of(installation.begin(), installation.end(),
                  [](std::uint8_t b) { return b == 0; }) ||
      !t_.kernel_.wfp.running()) {
    return G2_NOT_VERIFIED;
  }
  std::lock_guard writer(t_.writer_);
  refusals_.begin({});
  t_.diag_.phase = kPhaseRecoveryVerify;
  AdmissionCallReport reported{refusals_, kEntryRecoveryVerify, 0};
  const auto finish = [&](std::uint32_t result) {
    reported.result = result;
    return result;
  };
  std::uint32_t busy = 0;
  {
    std::lock_guard guard(t_.mutex_);
    busy |= !t_.removing_ ? 0x1 : 0;
    busy |= !t_.removal_completed_ ? 0x2 : 0;
    busy |= t_.operational_ ? 0x4 : 0;
    busy |= t_.attached_ != nullptr || t_.query_ ? 0x8 : 0;
    busy |= t_.session_ != 0 ? 0x10 : 0;
    busy |= t_.state_subscription_ != 0 ? 0x20 : 0;
    busy |= t_.installation_ != installation ? 0x40 : 0;
    busy |= t_.registered_ ? 0x80 : 0;
    busy |= std::any_of(t_.state_.receipts.begin(), t_.state_.receipts.end(),
                        [](const admission::Receipt& r) { return r.sequence != 0; })
                ? 0x100
                : 0;
  }
  if (busy != 0) {
    return finish(refusals_.fail(admission_step::G2A_KIND_STATE_REFUSED, kStepVerifyState, kNoPlace,
                                 busy, 0));
  }
  const filtering::SessionId session = t_.kernel_.wfp.open_session(false);
  if (session == 0) {
    return finish(refusals_.fail(admission_step::G2A_KIND_CALL_FAILED, kStepVerifyEngineOpen,
                                 kNoPlace, 0, 0, filtering::error::kSessionNotFound));
  }
  // Management reads are not access-filtered here, so not found is conclusive.
  std::uint32_t answer = G2_OK;
  if (t_.kernel_.wfp.provider(admission::kProvider)) {
    answer = refusals_.fail(admission_step::G2A_KIND_VALUE_REFUSED, kStepVerifyProviderPresent,
                            kNoPlace, 1, 0);
  } else if (t_.kernel_.wfp.sublayer(admission::kSublayer)) {
    answer = refusals_.fail(admission_step::G2A_KIND_VALUE_REFUSED, kStepVerifySublayerPresent,
                            kNoPlace, 1, 0);
  } else {
    for (std::uint32_t role = 0; role < admission::kRoles && answer == G2_OK; ++role) {
      if (t_.kernel_.wfp.callout(admission::ga_key(role, 0, false))) {
        answer = refusals_.fail(admission_step::G2A_KIND_VALUE_REFUSED, kStepVerifyCalloutPresent,
                                role, 1, 0);
      }
    }
  }
  // The filtering engine must still run when the check ends.
  if (answer == G2_OK && !t_.kernel_.wfp.running()) {
    answer = refusals_.fail(admission_step::G2A_KIND_STATE_REFUSED, kStepVerifyBfe, kNoPlace, 0, 1);
  }
  t_.kernel_.wfp.close_session(session);
  return finish(answer);
}

std::uint32_t AdmissionRemoval::inspect_floor(std::uint64_t& floor) {
  floor = 0;
  if (!t_.kernel_.wfp.running()) return G2_NOT_VERIFIED;
  std::lock_guard writer(t_.writer_);
  refusals_.begin({});
  t_.diag_.phase = kPhaseInspect;
  AdmissionCallReport reported{refusals_, kEntryInspectFloor, 0};
  const auto finish = [&](std::uint32_t result) {
    t_.cleanup_ = false;
    reported.result = result;
    return result;
  };
  // The engine runs and the provider, when present, is ours.
  if (!t_.kernel_.wfp.running()) {
    return finish(refusals_.fail(admission_step::G2A_KIND_CALL_FAILED, kStepInspectEngineOpen,
                                 kNoPlace, 0, 0, filtering::error::kSessionNotFound));
  }
  const auto provider = t_.kernel_.wfp.provider(admission::kProvider);
  if (!provider) return finish(G2_OK);
  if (provider->provider_data.size() != 16) {
    return finish(refusals_.fail(admission_step::G2A_KIND_VALUE_REFUSED, kStepInspectProviderData,
                                 kNoPlace,
                                 static_cast<std::uint32_t>(provider->provider_data.size()), 16));
  }
  // The open reconciles the rows; the floor is the highest stored generation.
  Id16 installation{};
  std::copy_n(provider->provider_data.begin(), installation.size(), installation.begin());
  t_.cleanup_ = true;
  if (const std::uint32_t opened = opening_.open(installation, false); opened != G2_OK) {
    return finish(G2_NOT_VERIFIED);
  }
  std::lock_guard guard(t_.mutex_);
  for (const auto& selection : t_.state_.selections) {
    floor = std::max(floor, selection.binding.selection);
  }
  return finish(G2_OK);
}

}  // namespace quorvan::driver
