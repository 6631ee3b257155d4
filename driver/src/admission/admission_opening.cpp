// The admission namespace's opening: the fast path while the engine's state is unchanged, else
// the namespace read or created and the rows reconciled with the stored selection contexts and
// their filters.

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

std::uint32_t AdmissionOpening::open(const Id16& installation, bool create) {
  t_.diag_.phase = kPhaseOpen;
  if (!t_.kernel_.wfp.running()) {
    return refusals_.fail(admission_step::G2A_KIND_STATE_REFUSED, kStepOpenBfeNotRunning, kNoPlace,
                          0, 1);
  }
  // The fast path of an operational owner.
  bool operational = false;
  {
    std::lock_guard guard(t_.mutex_);
    if (t_.removing_ && !t_.cleanup_) {
      return refusals_.fail(admission_step::G2A_KIND_STATE_REFUSED, kStepOpenRemoving, kNoPlace, 0,
                            0);
    }
    operational = t_.operational_ && t_.session_ != 0;
    if (operational && t_.installation_ != installation) {
      return refusals_.fail(admission_step::G2A_KIND_VALUE_REFUSED, kStepOpenInstallationMismatch,
                            kNoPlace, 0, 0);
    }
  }
  if (operational) {
    t_.diag_.phase = kPhaseNamespace;
    const auto refused = admission::ga_namespace(t_.kernel_.wfp, installation);
    return refused ? refusals_.refuse(*refused) : G2_OK;
  }
  return open_slow(installation, create);
}

std::uint32_t AdmissionOpening::open_slow(const Id16& installation, bool create) {
  // A session of an earlier state goes; the new one is not dynamic, so closing it never
  // deletes a selection.
  if (t_.session_ != 0) t_.kernel_.wfp.close_session(t_.session_);
  t_.session_ = t_.kernel_.wfp.open_session(false);
  if (t_.session_ == 0) {
    return refusals_.fail(admission_step::G2A_KIND_CALL_FAILED, kStepOpenEngineOpen, kNoPlace, 0, 0,
                          filtering::error::kSessionNotFound);
  }
  // A cleanup never creates the namespace; nor do the requests for which nothing installed is
  // nothing to do.
  bool created = false;
  if (!t_.kernel_.wfp.provider(admission::kProvider)) {
    if (!create || t_.cleanup_) return G2_NOT_FOUND;
    t_.diag_.phase = kPhaseCreate;
    if (const auto refused = admission::ga_create(t_.kernel_.wfp, t_.session_, installation)) {
      return refusals_.refuse(*refused);
    }
    created = true;
  }
  // An existing namespace is checked, never adopted by name.
  t_.diag_.phase = kPhaseNamespace;
  if (const auto refused = admission::ga_namespace(t_.kernel_.wfp, installation)) {
    refusals_.refuse(*refused);
    if (created) {
      // The refusal that caused the undo stays the call's recorded one.
      t_.diag_.phase = kPhaseCreateUndo;
      t_.diag_.undo = kStateCreateUndoFailed;
      if (const auto failed = admission::ga_undo_create(t_.kernel_.wfp, t_.session_)) {
        refusals_.refuse(*failed);
      } else {
        t_.diag_.undo = kStateCreateUndone;
      }
    }
    return G2_NOT_VERIFIED;
  }
  {
    std::lock_guard guard(t_.mutex_);
    const bool bound = std::any_of(t_.installation_.begin(), t_.installation_.end(),
                                   [](std::uint8_t b) { return b != 0; });
    if (bound && t_.installation_ != installation) {
      return refusals_.fail(admission_step::G2A_KIND_VALUE_REFUSED, kStepOpenInstallationMismatch,
                            kNoPlace, 0, 0);
    }
    t_.installation_ = installation;
  }
  return reconcile();
}

// The selections the provider contexts hold, each checked and none twice.
std::uint32_t AdmissionOpening::read_selection_contexts(
    const Id16& installation, std::vector<admission::SelectionRecord>& found,
    std::vector<admission::Binding>& bindings) {
  const auto contexts =
      t_.kernel_.wfp.provider_contexts(admission::kProvider, filtering::kGeneralContext);
  if (contexts.size() > admission::kRows) {
    return refusals_.fail(admission_step::G2A_KIND_VALUE_REFUSED, kStepCtxOverflow, kNoPlace,
                          static_cast<std::uint32_t>(contexts.size()), 0);
  }
  for (std::uint32_t j = 0; j < contexts.size(); ++j) {
    const auto& c = contexts[j];
    if (c.data.empty()) {
      return refusals_.fail(admission_step::G2A_KIND_VALUE_REFUSED, kStepCtxEntryShape, j, 0, 1);
    }
    const auto binding = admission::request_policy(c.data);
    if (!binding) {
      return refusals_.fail(admission_step::G2A_KIND_VALUE_REFUSED, kStepCtxPolicy, j,
                            static_cast<std::uint32_t>(c.data.size()), 0);
    }
    if (binding->selection == 0) {
      return refusals_.fail(admission_step::G2A_KIND_VALUE_REFUSED, kStepCtxSelectionZero, j, 0, 0);
    }
    if (binding->installation != installation) {
      return refusals_.fail(admission_step::G2A_KIND_VALUE_REFUSED, kStepCtxInstallation, j, 0, 0);
    }
    std::uint32_t value = 0;
    if (const std::uint32_t reason = admission::ga_context_refusal(c, binding->selection, value);
        reason != 0) {
      return refusals_.fail(admission_step::G2A_KIND_VALUE_REFUSED, kStepCtxInvalid, j, reason, 0);
    }
    if (const auto acl = admission::ga_owned_acl(t_.kernel_.wfp, 4, c.key))
      return refusals_.refuse(*acl);
    for (std::uint32_t k = 0; k < j; ++k) {
      const auto& earlier = bindings[k];
      if (earlier.selection == binding->selection || (earlier.application == binding->application &&
                                                      earlier.descriptor == binding->descriptor)) {
        return refusals_.fail(admission_step::G2A_KIND_VALUE_REFUSED, kStepCtxDuplicate, j, k, 0);
      }
    }
    bindings.push_back(*binding);
    found.push_back({binding->selection, c.data});
  }
  return G2_OK;
}

// The rows as the contexts have them, each copied into `held` to be read against the engine.
std::uint32_t AdmissionOpening::restore_rows(
    const std::vector<admission::SelectionRecord>& found,
    const std::vector<admission::Binding>& bindings,
    std::vector<std::pair<std::size_t, AdmissionRow>>& held) {
  std::lock_guard guard(t_.mutex_);
  // A row no context holds any more is gone; its route barrier passes to the row of the same
  // application and user, so a drain that ran meanwhile is never undone.
  const auto stored = [&](std::uint64_t selection) {
    return std::any_of(found.begin(), found.end(),
                       [&](const auto& r) { return r.selection == selection; });
  };
  std::vector<std::pair<admission::Binding, AdmissionRow>> dropped;
  for (std::size_t i = 0; i < admission::kRows; ++i) {
    if (t_.rows_[i].record.selection == 0 || stored(t_.rows_[i].record.selection)) continue;
    dropped.emplace_back(t_.state_.selections[i].binding, t_.rows_[i]);
    t_.rows_[i] = AdmissionRow{};
    t_.state_.selections[i] = admission::Selection{};
  }
  for (std::size_t f = 0; f < found.size(); ++f) {
    const auto& record = found[f];
    t_.floor_ = std::max(t_.floor_, record.selection);
    const bool live = record.header().action == admission::kSelect;
    std::size_t i = 0;
    while (i < admission::kRows && t_.rows_[i].record.selection != record.selection) ++i;
    if (i < admission::kRows) {
      // A row this owner holds: the context says whether it is live.
      t_.rows_[i].active = live;
      t_.rows_[i].record = record;
      continue;
    }
    i = 0;
    while (i < admission::kRows &&
           (t_.rows_[i].record.selection != 0 || t_.state_.selections[i].binding.selection != 0)) {
      ++i;
    }
    if (i == admission::kRows) {
      return refusals_.fail(admission_step::G2A_KIND_VALUE_REFUSED, kStepCtxOverflow, kNoPlace, 65,
                            64);
    }
    admission::Selection& selection = t_.state_.selections[i];
    selection = admission::Selection{};
    selection.binding = bindings[f];
    selection.effective = live;
    t_.rows_[i] = AdmissionRow{};
    t_.rows_[i].active = live;
    t_.rows_[i].record = record;
    for (const auto& [binding, old] : dropped) {
      if (binding.application == bindings[f].application &&
          binding.descriptor == bindings[f].descriptor && t_.barrier(old)) {
        t_.rows_[i].last_scope = old.last_scope;
        t_.rows_[i].last_owner = old.last_owner;
      }
    }
  }
  for (std::size_t i = 0; i < admission::kRows; ++i) {
    if (t_.rows_[i].record.selection != 0) held.emplace_back(i, t_.rows_[i]);
  }
  return G2_OK;
}

std::uint32_t AdmissionOpening::read_row_filters(
    std::vector<std::pair<std::size_t, AdmissionRow>>& held) {
  // Every row's filters by their exact keys; an active row needs all six.
  for (auto& [i, row] : held) {
    std::uint32_t seen = 0;
    row.filters = {};
    for (std::uint32_t role = 0; role < admission::kRoles; ++role) {
      const auto f =
          t_.kernel_.wfp.filter_by_key(admission::ga_key(role, row.record.selection, true));
      if (!f) continue;
      if (!row.active) {
        return refusals_.fail(admission_step::G2A_KIND_VALUE_REFUSED, kStepFilterTombstonePresent,
                              row_place(i), 1, 0);
      }
      if (const std::uint32_t reason = admission::ga_filter_reason(*f, role, row.record, false);
          reason != 0) {
        return refusals_.fail(admission_step::G2A_KIND_VALUE_REFUSED, kStepFilterInvalid,
                              row_place(i), reason, 0);
      }
      if (const auto acl = admission::ga_owned_acl(t_.kernel_.wfp, 3, f->key))
        return refusals_.refuse(*acl);
      row.filters[role] = f->filter_id;
      seen |= 1u << role;
    }
    if (row.active && seen != 0x3F) {
      return refusals_.fail(admission_step::G2A_KIND_VALUE_REFUSED, kStepFilterIncomplete,
                            row_place(i), seen, 0x3F);
    }
  }
  if (const auto refused = admission::ga_foreign_filters(
          t_.kernel_.wfp, [&](const filtering::Filter& f, std::uint32_t role) {
            return std::any_of(held.begin(), held.end(), [&](const auto& h) {
              return h.second.active && h.second.filters[role] != 0 &&
                     h.second.filters[role] == f.filter_id;
            });
          })) {
    return refusals_.refuse(*refused);
  }
  return G2_OK;
}

std::uint32_t AdmissionOpening::reconcile() {
  t_.diag_.phase = kPhaseReconcile;
  // The rows come back from the provider contexts, a tombstone's too: the driver keeps no other
  // memory of its selections, and authority never survives.
  std::vector<admission::SelectionRecord> found;
  std::vector<admission::Binding> bindings;
  Id16 installation{};
  std::uint64_t epoch = 0;
  {
    std::lock_guard guard(t_.mutex_);
    installation = t_.installation_;
    epoch = t_.bfe_epoch_;
  }
  if (const auto read = read_selection_contexts(installation, found, bindings); read != G2_OK) {
    return read;
  }
  // Until one legacy pass has succeeded, each reconcile runs one, so the reads below see the
  // rewritten filters.
  if (!t_.legacy_done_ && !t_.cleanup_ && !t_.removing_) lifecycle_.legacy_pass(t_.session_);
  // The engine calls back into the callouts under its own lock, so it is never called while
  // the tables' lock is held: the rows are copied, read against the engine, then stored.
  std::vector<std::pair<std::size_t, AdmissionRow>> held;
  if (const auto restored = restore_rows(found, bindings, held); restored != G2_OK) {
    return restored;
  }
  if (const auto filters = read_row_filters(held); filters != G2_OK) return filters;
  // What was read holds only if the engine did not change its state while it was read.
  const bool running = t_.kernel_.wfp.running();
  std::lock_guard guard(t_.mutex_);
  const std::uint32_t moved =
      (t_.bfe_epoch_ != epoch ? 1u : 0u) |
      (t_.bfe_epoch_ == std::numeric_limits<std::uint64_t>::max() ? 2u : 0u) | (running ? 0u : 4u);
  if (moved != 0) {
    return refusals_.fail(admission_step::G2A_KIND_STATE_REFUSED, kStepReconcileEpoch, kNoPlace,
                          moved, 0);
  }
  for (const auto& [i, row] : held) t_.rows_[i].filters = row.filters;
  for (auto& selection : t_.state_.selections) admission::revoke(selection);
  t_.operational_ = !t_.cleanup_;
  return G2_OK;
}

}  // namespace quorvan::driver
