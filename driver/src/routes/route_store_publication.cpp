// A row's publication, only with the publication path's seal and beside no clashing scope, and
// a scope's retirement: its row withdrawn and freed once no reader or builder holds it.

#include "route_store.hpp"

#include <algorithm>
#include <limits>
#include <mutex>

#include "platform/security/crypto.hpp"
#include "route_publication_seal.hpp"

namespace quorvan::driver {

using namespace result;
using namespace store_detail;
using platform::kernel::Irql;

std::uint32_t StorePublication::publication_clash(const StoreRow& candidate) {
  const Epw1& w = candidate.body.policy.window;
  std::uint32_t clash = G2_OK;
  std::lock_guard guard(t_.publication_);
  if (t_.published_.size() >= G2N_SCOPES) clash = G2_LIMIT;
  for (const auto& record : t_.published_) {
    if (clash != G2_OK) break;
    if (record.scope == w.scope || record.window.listener_endpoint == w.listener_endpoint) {
      clash = G2_CONFLICT;
    } else if (record.window.app == w.app && !family_twin(record.window, w)) {
      const bool successor = record.drained && record.window.descriptor == w.descriptor &&
                             record.window.account == w.account &&
                             w.policy > record.window.policy &&
                             w.policy_value_5 > record.window.policy_value_5;
      if (!successor) clash = G2_CONFLICT;
    }
    for (const auto& held : record.filters) {
      if (held.application_role != G2B_SERVICE_ROLE) continue;
      for (const auto& mine : candidate.body.filters) {
        if (mine.native_filter_id == held.native_filter_id && !same_binding(mine, held)) {
          clash = G2_CONFLICT;
        }
      }
    }
  }
  return clash;
}

std::uint32_t StorePublication::publish_verified(StoreRow* row, const PublicationProof& proof,
                                                 std::uint64_t now) {
  if (!t_.references_.acquire()) return kExpired;
  struct Reference {
    platform::kernel::RundownProtection& r;
    ~Reference() { r.release(); }
  } reference{t_.references_};
  std::lock_guard writer(t_.writer_);
  std::size_t slot = t_.rows_.size();
  {
    std::lock_guard guard(t_.publication_);
    for (std::size_t i = 0; i < t_.rows_.size(); ++i) {
      if (row != nullptr && t_.rows_[i].get() == row) slot = i;
    }
  }
  if (slot == t_.rows_.size()) return G2_NOT_FOUND;
  if ((proof.row == row && proof.row_id < row->id) || row->admitted || row->status != G2_OK) {
    return G2_CONFLICT;
  }
  const Epw1& w = row->body.policy.window;
  const auto fail = [&](std::uint32_t status) {
    {
      std::lock_guard guard(t_.ledger_);
      g2n_revoke_scope(*t_.engine_, w.scope);
    }
    std::lock_guard guard(t_.publication_);
    const auto at = std::find_if(t_.rows_.begin(), t_.rows_.end(),
                                 [&](const auto& held) { return held.get() == row; });
    if (at != t_.rows_.end()) t_.withdraw_locked(static_cast<std::size_t>(at - t_.rows_.begin()));
    return status;
  };
  if (t_.stopped() || proof.seal != g2b_verified_seal() || proof.store != t_.self_ ||
      proof.row != row || proof.row_id != row->id) {
    return fail(G2_NOT_VERIFIED);
  }
  const std::uint32_t clash = publication_clash(*row);
  if (clash != G2_OK) return fail(clash);
  bool had_observer = false;
  {
    std::lock_guard guard(t_.publication_);
    had_observer = t_.observer_ != nullptr;
  }
  if (preparation_.service_prepare_data(row->body, row->owner_process, row->owner_file) != G2_OK) {
    return fail(G2_CONFLICT);
  }
  // A publication that fails takes back the observer it built.
  const auto drop_new_observer = [&] {
    std::lock_guard guard(t_.publication_);
    if (!had_observer) t_.observer_.reset();
  };
  std::uint32_t granted = G2_NOT_VERIFIED;
  {
    std::lock_guard guard(t_.ledger_);
    const G2nObservation* resource = nullptr;
    for (const auto& o : t_.engine_->observations) {
      if (o.endpoint != 0 && o.endpoint == w.listener_endpoint) resource = &o;
    }
    if (resource != nullptr && resource->kind == G2N_RESOURCE &&
        resource->sequence == proof.resource_sequence) {
      granted = g2n_publish(*t_.engine_, row->body.policy, now);
    }
  }
  if (granted != G2_OK) {
    drop_new_observer();
    return fail(granted);
  }
  PublishedRecord record;
  record.scope = w.scope;
  record.filters = row->body.filters;
  record.window = w;
  record.policy_digest = row->body.policy.policy_digest;
  record.game_app = row->body.game_app;
  {
    std::lock_guard guard(t_.publication_);
    const auto fence = std::find_if(t_.fences_.begin(), t_.fences_.end(),
                                    [&](const ScopeFence& f) { return f.scope == w.scope; });
    const bool fence_ok = fence != t_.fences_.end() && fence->bound && !fence->revoked &&
                          fence->generation == proof.fence_generation &&
                          fence->listener == w.listener && fence->endpoint == w.listener_endpoint &&
                          fence->resource_sequence == proof.resource_sequence;
    if (fence_ok && !t_.stopped_) {
      t_.published_.push_back(std::move(record));
      t_.observer_->admitted = true;
      row->admitted = true;
      return G2_OK;
    }
  }
  drop_new_observer();
  return fail(kExpired);
}

std::uint32_t StorePublication::retire_scope(std::uint64_t scope) {
  if (!t_.references_.acquire()) return kExpired;
  struct Reference {
    platform::kernel::RundownProtection& r;
    ~Reference() { r.release(); }
  } reference{t_.references_};
  t_.free_idle_retired();
  {
    std::lock_guard writer(t_.writer_);
    {
      std::lock_guard guard(t_.publication_);
      for (const auto& r : t_.retired_) {
        if (r.scope == scope) return G2B_DRAIN_PENDING;
      }
      for (std::size_t i = 0; i < t_.rows_.size(); ++i) {
        if (t_.rows_[i] && t_.rows_[i]->body.policy.window.scope == scope) t_.withdraw_locked(i);
      }
    }
    std::lock_guard guard(t_.ledger_);
    g2n_revoke_scope(*t_.engine_, scope);
  }
  t_.free_idle_retired();
  return G2_OK;
}

void StorePublication::mark_drained(std::uint64_t scope) {
  std::lock_guard guard(t_.publication_);
  for (auto& record : t_.published_) {
    if (record.scope == scope) record.drained = true;
  }
}

}  // namespace quorvan::driver
