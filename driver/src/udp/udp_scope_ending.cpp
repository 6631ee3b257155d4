// A scope's end: a fence is final for a scope (and for the module with scope 0); retirement
// deletes the scope's filters and answers done only when none is left and nothing of the scope
// is busy.

#include "udp_parts.hpp"

#include <algorithm>
#include <limits>

#include "driver/native_codes.hpp"
#include "endpoint_engine.hpp"
#include "route_store.hpp"

namespace quorvan::driver {

using namespace result;
using namespace status;
using namespace udp_detail;
using filtering::CalloutDecision;
using filtering::ClassifyValues;
using filtering::Layer;

void UdpScopeEnding::fence(std::uint64_t scope) {
  if (scope == 0) t_.fenced_.store(true);
  std::array<std::uint64_t, kUdpScopes> newly{};
  std::size_t count = 0;
  {
    std::lock_guard guard(t_.lock_);
    // An id never published is kept as a tombstone, so it can never be published later.
    if (scope != 0 && t_.find(scope) == nullptr) {
      for (auto& s : t_.scopes_) {
        if (s.used) continue;
        s = UdpScopeSlot{};
        s.used = true;
        s.id = scope;
        s.fenced = true;
        return;
      }
      return;
    }
    // A fenced scope's flows are closed: their datagrams go direct from now on.
    for (std::size_t i = 0; i < t_.scopes_.size(); ++i) {
      UdpScopeSlot& s = t_.scopes_[i];
      if (!s.used || (scope != 0 && s.id != scope)) continue;
      if (!s.fenced) newly[count++] = s.id;
      s.fenced = true;
      for (auto& f : t_.flows_) {
        if (f.used && f.scope == i) f.closed = true;
      }
    }
    t_.wake_pending_ = true;
  }
  // Outside the lock: each newly fenced scope's event, then the worker's wake.
  for (std::size_t i = 0; i < count; ++i)
    t_.events_.datagram(kUdpFenceEvent, newly[i], nullptr, status::STATUS_SUCCESS, 0);
  t_.wake_.notify_all();
}

std::uint32_t UdpScopeEnding::retire(std::uint64_t scope) {
  const auto session = t_.names_.session();
  if (!session || platform::kernel::current_irql() != platform::kernel::Irql::passive) {
    return G2_NOT_VERIFIED;
  }
  fence(scope);
  std::array<std::uint64_t, 4> ids{};
  {
    std::lock_guard guard(t_.lock_);
    const UdpScopeSlot* s = t_.find(scope);
    if (s == nullptr) return G2_NOT_VERIFIED;
    ids = s->filter;
  }
  // A filter already gone, or any failure once the session is known dead, counts as removed.
  bool removed = true;
  t_.writer_.lock();
  for (std::size_t i = 0; i < ids.size() && removed; ++i) {
    if (ids[i] == 0) continue;
    const bool dead = t_.management_dead_.load();
    const std::uint32_t deleted = t_.engine_.delete_filter_by_id(*session, ids[i]);
    if (deleted != filtering::error::kSuccess && deleted != filtering::error::kFilterNotFound &&
        !dead) {
      removed = false;
      break;
    }
    if (t_.engine_.filter_by_id(ids[i]).has_value() && !t_.management_dead_.load()) removed = false;
  }
  t_.writer_.unlock();
  // Done only when no endpoint, flow, queued datagram or request of the scope is held.
  {
    std::lock_guard guard(t_.lock_);
    UdpScopeSlot* s = t_.find(scope);
    if (s == nullptr) return G2_NOT_VERIFIED;
    if (removed) {
      s->filters_removed = true;
      s->filter = {};
    }
  }
  t_.signal();
  const UdpDrainState held = drain_state(scope);
  std::lock_guard guard(t_.lock_);
  UdpScopeSlot* s = t_.find(scope);
  if (s == nullptr) return G2_NOT_VERIFIED;
  if (removed && held.endpoints == 0 && held.flows == 0 && held.io == 0) {
    s->retired = true;
    return G2_OK;
  }
  return G2B_DRAIN_PENDING;
}

UdpDrainState UdpScopeEnding::drain_state(std::uint64_t scope) const {
  UdpDrainState out;
  std::lock_guard guard(t_.lock_);
  const UdpScopeSlot* s = t_.find(scope);
  if (s == nullptr) return out;
  const auto slot = static_cast<std::size_t>(s - t_.scopes_.data());
  for (const auto& e : s->endpoints) {
    if (e.key == 0) continue;
    if (out.endpoints++ == 0) out.endpoint = e.key;
  }
  out.flows = s->flow_count;
  out.io = s->publishing + s->queued + s->pending_reads + s->pending_requests +
           (s->capture_busy ? 1 : 0);
  for (const auto& e : t_.entries_) {
    if (e.used && e.scope == slot && e.state == 4) ++out.io;
  }
  return out;
}

}  // namespace quorvan::driver
