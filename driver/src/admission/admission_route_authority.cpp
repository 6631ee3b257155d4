// The route authority a route coordinator gives a selection: attached by its address, each
// published scope a barrier on the row until it drains, and its route query asked for every
// connect of a selected application.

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

void AdmissionRouteAuthority::attach(const void* coordinator, AdmissionRouteQuery query) {
  std::lock_guard guard(t_.mutex_);
  if (t_.owner_ && t_.attached_ == nullptr) {
    t_.attached_ = coordinator;
    t_.query_ = std::move(query);
  }
}

void AdmissionRouteAuthority::detach(const void* coordinator) {
  std::unique_lock guard(t_.mutex_);
  if (coordinator == nullptr || t_.attached_ != coordinator) return;
  t_.attached_ = nullptr;
  t_.query_ = nullptr;
  t_.queries_done_.wait(guard, [&] { return t_.queries_running_ == 0; });
  for (std::size_t i = 0; i < admission::kRows; ++i) {
    t_.rows_[i].verified = false;
    admission::revoke(t_.state_.selections[i]);
  }
}

void AdmissionRouteAuthority::fence_owner(const void* coordinator) {
  std::lock_guard guard(t_.mutex_);
  if (coordinator == nullptr || t_.attached_ != coordinator) return;
  for (auto& selection : t_.state_.selections) admission::revoke(selection);
}

void AdmissionRouteAuthority::owner_drained(const void* coordinator) {
  std::lock_guard guard(t_.mutex_);
  for (auto& row : t_.rows_) {
    if (row.last_owner != coordinator) continue;
    row.last_scope = {};
    row.last_owner = nullptr;
  }
}

std::uint32_t AdmissionRouteAuthority::route_published(
    std::uint64_t scope, const Bytes32& application, const Bytes32& descriptor, const Id16& account,
    std::uint64_t selection_generation, std::uint64_t until, std::uint32_t family,
    std::uint64_t now) {
  if (scope == 0 || (family != 4 && family != 6)) return G2_NOT_VERIFIED;
  const std::size_t f = family_slot(family);
  std::lock_guard writer(t_.writer_);
  std::lock_guard guard(t_.mutex_);
  // The verified row of this selection.
  for (std::size_t i = 0; i < admission::kRows; ++i) {
    admission::Selection& selection = t_.state_.selections[i];
    AdmissionRow& row = t_.rows_[i];
    const auto& b = selection.binding;
    if (!row.verified || b.selection != selection_generation || b.application != application ||
        b.descriptor != descriptor || b.account != account) {
      continue;
    }
    if (!t_.owner_ || t_.attached_ == nullptr ||
        (row.last_owner != nullptr && row.last_owner != t_.attached_) ||
        (row.last_scope[f] != 0 && row.last_scope[f] != scope) || row.last_scope[1 - f] == scope) {
      return G2_NOT_VERIFIED;
    }
    const std::uint32_t granted =
        admission::authorize(selection, selection.binding, admission::kRouted,
                             selection.authorization, now, until, scope, family);
    if (granted != G2_OK) return G2_NOT_VERIFIED;
    row.last_scope[f] = scope;
    row.last_owner = t_.attached_;
    return G2_OK;
  }
  return G2_NOT_VERIFIED;
}

void AdmissionRouteAuthority::revoke_scope(std::uint64_t scope) {
  if (scope == 0) return;
  std::lock_guard guard(t_.mutex_);
  for (auto& selection : t_.state_.selections) admission::revoke_scope(selection, scope);
}

void AdmissionRouteAuthority::scope_drained(std::uint64_t scope) {
  if (scope == 0) return;
  std::lock_guard guard(t_.mutex_);
  for (auto& row : t_.rows_) {
    for (auto& last : row.last_scope) {
      if (last == scope) last = 0;
    }
    if (!t_.barrier(row)) row.last_owner = nullptr;
  }
}

std::uint32_t AdmissionRouteAuthority::ready(std::uint64_t scope, std::uint64_t now) const {
  if (scope == 0) return G2_NOT_VERIFIED;
  std::lock_guard guard(t_.mutex_);
  if (!t_.owner_ || t_.attached_ == nullptr) return G2_NOT_VERIFIED;
  for (const auto& selection : t_.state_.selections) {
    for (std::size_t f = 0; f < 2; ++f) {
      if (selection.scope[f] == scope && selection.effective &&
          selection.mode == admission::kRouted && now < selection.route_until[f]) {
        return G2_OK;
      }
    }
  }
  return G2_NOT_VERIFIED;
}

}  // namespace quorvan::driver
