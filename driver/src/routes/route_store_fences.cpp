// The scope fences the listener claims bind, and the published records' queries: counts,
// applications, policies, the generation floor and whether anything still names a scope.

#include "route_store.hpp"

#include <algorithm>
#include <limits>
#include <mutex>

#include "platform/security/crypto.hpp"

namespace quorvan::driver {

using namespace result;
using namespace store_detail;
using platform::kernel::Irql;

void StoreFences::native_fence(std::uint64_t scope, std::uint64_t endpoint) {
  std::lock_guard guard(t_.publication_);
  const bool has = std::any_of(t_.fences_.begin(), t_.fences_.end(),
                               [&](const ScopeFence& f) { return f.scope == scope; });
  if (!has && scope != 0 && t_.fences_.size() < G2N_SCOPES) {
    ScopeFence f;
    f.scope = scope;
    t_.fences_.push_back(f);
  }
  for (auto& f : t_.fences_) {
    if (f.scope == scope || (endpoint != 0 && f.endpoint == endpoint)) f.revoked = true;
  }
  for (auto& row : t_.rows_) {
    if (row && (row->body.policy.window.scope == scope ||
                (endpoint != 0 && row->body.policy.window.listener_endpoint == endpoint))) {
      row->admitted = false;
    }
  }
}

std::uint32_t StoreFences::bind_fence(std::uint64_t scope, std::uint64_t endpoint,
                                      std::uint64_t listener, std::uint64_t resource_sequence) {
  if (scope == 0 || endpoint == 0 || listener == 0 || resource_sequence == 0) return kInvalid;
  std::lock_guard guard(t_.publication_);
  if (t_.stopped_) return kExpired;
  for (auto& f : t_.fences_) {
    if (f.scope != scope) continue;
    if (f.revoked || (f.bound && (f.endpoint != endpoint || f.listener != listener ||
                                  f.resource_sequence != resource_sequence))) {
      return G2_CONFLICT;
    }
    f.endpoint = endpoint;
    f.listener = listener;
    f.resource_sequence = resource_sequence;
    f.bound = true;
    return G2_OK;
  }
  if (t_.fences_.size() >= G2N_SCOPES) return G2_LIMIT;
  ScopeFence f;
  f.scope = scope;
  f.endpoint = endpoint;
  f.listener = listener;
  f.resource_sequence = resource_sequence;
  f.bound = true;
  t_.fences_.push_back(f);
  return G2_OK;
}

std::optional<ScopeFence> StoreFences::fence(std::uint64_t scope) const {
  std::lock_guard guard(t_.publication_);
  for (const auto& f : t_.fences_) {
    if (f.scope == scope) return f;
  }
  return std::nullopt;
}

std::uint64_t StoreFences::sequence_floor() const {
  constexpr std::uint64_t kOutOfRange = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t floor = 0;
  {
    std::lock_guard guard(t_.publication_);
    if (t_.published_.size() > G2N_SCOPES || t_.fences_.size() > G2N_SCOPES) return kOutOfRange;
    for (const auto& p : t_.published_) {
      floor = std::max({floor, p.window.policy, p.window.policy_value_5});
    }
    for (const auto& f : t_.fences_) floor = std::max(floor, f.generation);
  }
  std::lock_guard guard(t_.ledger_);
  for (const auto& g : t_.engine_->grants) {
    if (g.window.scope == 0) continue;
    floor = std::max({floor, g.window.policy, g.window.policy_value_4, g.window.policy_value_5});
  }
  return floor;
}

std::uint32_t StoreFences::published_count() const {
  std::lock_guard guard(t_.publication_);
  return static_cast<std::uint32_t>(t_.published_.size());
}

std::optional<Bytes> StoreFences::published_game_app(std::uint64_t scope) const {
  std::lock_guard guard(t_.publication_);
  for (const auto& record : t_.published_) {
    if (record.scope == scope) return record.game_app;
  }
  return std::nullopt;
}

std::uint64_t StoreFences::published_policy(std::uint64_t scope) const {
  std::lock_guard guard(t_.publication_);
  for (const auto& record : t_.published_) {
    if (record.scope == scope) return record.window.policy;
  }
  return 0;
}

bool StoreFences::scope_unused(std::uint64_t scope) {
  {
    std::lock_guard guard(t_.publication_);
    for (const auto& row : t_.rows_) {
      if (row && row->body.policy.window.scope == scope) return false;
    }
    for (const auto& r : t_.retired_) {
      if (r.scope == scope) return false;
    }
  }
  std::lock_guard guard(t_.ledger_);
  for (const auto& grant : t_.engine_->grants) {
    if (grant.window.scope == scope && grant.until != 0) return false;
  }
  for (const auto& r : t_.engine_->receipts) {
    if (r.state != ReceiptState::free && r.scope == scope) return false;
  }
  return true;
}

}  // namespace quorvan::driver
