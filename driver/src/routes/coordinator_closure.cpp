// What counts as a closed endpoint, and the journal sweep (see coordinator_closure.hpp).

#include "coordinator_closure.hpp"

#include <algorithm>
#include <vector>

#include "endpoint_engine.hpp"
#include "route_coordinator.hpp"

namespace quorvan::driver {

namespace {

constexpr std::uint64_t kJournalIdleMs = 2000;
constexpr std::uint32_t kSweepBatch = 128;

}  // namespace

bool EndpointClosure::gc_endpoint_closed(std::uint64_t endpoint, bool check_flows,
                                         std::uint32_t flags) {
  if (endpoint == 0 || c_.gc_endpoint_record(endpoint, 4) == 1) return true;
  if (check_flows) {
    std::lock_guard guard(c_.lock_);
    std::size_t held = 0, deleted = 0;
    for (const auto& f : c_.leases_.flows()) {
      if (f.used && f.endpoint == endpoint) {
        ++held;
        if (f.state == 3) ++deleted;
      }
    }
    if (held != 0 && held == deleted) return true;
  }
  if (!c_.filtering_.session_) return false;
  if ((flags & kLivenessPass) != 0 && c_.gc_endpoint_record(endpoint, 7) == 1) return false;
  const auto found = c_.engine_.endpoint_by_id(endpoint);
  if (found && found->id == endpoint) {
    c_.gc_endpoint_record(endpoint, (flags & kLivenessPass) != 0 ? 6 : 1);
    return false;
  }
  // A miss is closure evidence only for an endpoint seen alive, or past the deadline.
  if ((flags & kPastDeadline) != 0) return c_.gc_endpoint_record(endpoint, 5) == 1;
  return c_.gc_endpoint_record(endpoint, 3) == 1;
}

bool EndpointClosure::gc_endpoints_closed(std::uint64_t scope, std::uint32_t flags,
                                          OpenEndpoint& out) {
  struct Candidate {
    std::uint64_t endpoint;
    std::uint32_t kind;
    bool flows;
  };
  std::vector<Candidate> candidates;
  std::vector<std::uint64_t> listeners;
  {
    std::lock_guard guard(c_.lock_);
    for (const auto& slot : c_.listeners_.slots()) {
      if (slot.used && (scope == 0 || slot.scope == scope)) listeners.push_back(slot.endpoint);
    }
  }
  c_.store_->with_engine([&](const EndpointEngine& engine) {
    for (const auto& r : engine.receipts) {
      if (r.state == ReceiptState::free || (scope != 0 && r.scope != scope)) continue;
      candidates.push_back({r.game_endpoint, 0, true});
      candidates.push_back({r.proxy_endpoint, 1, true});
      candidates.push_back({r.peer_endpoint, 2, true});
      if (r.relay_endpoint != r.peer_endpoint) candidates.push_back({r.relay_endpoint, 3, true});
    }
    for (const auto& o : engine.observations) {
      if (o.endpoint != 0 && o.kind == G2N_ACCEPTED &&
          std::find(listeners.begin(), listeners.end(), o.parent) != listeners.end()) {
        candidates.push_back({o.endpoint, 4, true});
      }
    }
  });
  for (const std::uint64_t l : listeners) candidates.push_back({l, kKindListener, false});
  const bool pass = (flags & kLivenessPass) != 0;
  bool all = true;
  for (const auto& c : candidates) {
    if (pass && c_.stopped_.load()) return false;
    if (gc_endpoint_closed(c.endpoint, c.flows, flags)) continue;
    if (all) {
      out.endpoint = c.endpoint;
      out.kind = c.kind;
    }
    all = false;
    ++out.open;
    if (!pass) return false;
  }
  return all;
}

bool EndpointClosure::gc_scope_unused(std::uint64_t scope) {
  if (!c_.store_->scope_unused(scope)) return false;
  if (c_.filtering_.filters_) {
    for (std::size_t i = 0; i < c_.filtering_.filters_->count(); ++i) {
      const auto e = c_.filtering_.filters_->entry(i);
      if (e && e->installed && e->scope == scope) return false;
    }
  }
  std::lock_guard guard(c_.lock_);
  for (const auto& f : c_.leases_.flows()) {
    if (f.used && f.scope == scope) return false;
  }
  for (const auto& s : c_.leases_.streams()) {
    if (s.used && s.scope == scope) return false;
  }
  for (const auto& l : c_.listeners_.slots()) {
    if (l.used && l.scope == scope) return false;
  }
  return true;
}

bool EndpointClosure::gc_endpoint_gone(std::uint64_t endpoint) const {
  return endpoint != 0 && c_.filtering_.session_ &&
         !c_.engine_.endpoint_by_id(endpoint).has_value();
}

bool EndpointClosure::gc_journal_used(std::uint64_t endpoint) const {
  for (const auto& f : c_.leases_.flows()) {
    if (f.used && f.endpoint == endpoint) return true;
  }
  for (const auto& s : c_.leases_.streams()) {
    if (s.used && s.endpoint == endpoint) return true;
  }
  for (const auto& l : c_.listeners_.slots()) {
    if (l.used && l.endpoint == endpoint) return true;
  }
  return false;
}

void EndpointClosure::gc_sweep() {
  if (!c_.filtering_.session_ || c_.filtering_.management_dead_.load()) return;
  // Nothing to do while every table has room.
  std::size_t free_receipts = 0, free_bindings = 0, free_records = 0;
  c_.store_->with_engine([&](const EndpointEngine& engine) {
    for (const auto& r : engine.receipts) free_receipts += r.state == ReceiptState::free ? 1 : 0;
    for (const auto& o : engine.observations) free_bindings += o.endpoint == 0 ? 1 : 0;
  });
  {
    std::lock_guard guard(c_.lock_);
    for (const auto& r : c_.classify_.journal().records()) free_records += r.endpoint == 0 ? 1 : 0;
  }
  if (free_receipts >= 64 && free_bindings >= 128 && free_records >= 336) return;
  // Idle records whose endpoint management no longer finds are closed.
  const std::uint64_t now = c_.kernel_.interrupt_time_ms();
  for (std::uint32_t n = 0; n < kSweepBatch; ++n) {
    JournalRecord copy;
    std::size_t at = 0;
    {
      std::lock_guard guard(c_.lock_);
      at = c_.classify_.journal().next_for_sweep();
      copy = c_.classify_.journal().records()[at];
    }
    if (copy.endpoint == 0 || copy.closed || now - copy.last_seen < kJournalIdleMs ||
        !gc_endpoint_gone(copy.endpoint)) {
      continue;
    }
    bool marked = false;
    {
      std::lock_guard guard(c_.lock_);
      JournalRecord& r = c_.classify_.journal().records()[at];
      if (r.endpoint == copy.endpoint && !r.closed && r.last_seen == copy.last_seen) {
        r.closed = true;
        marked = true;
      }
    }
    if (marked) gc_flow_forget(copy.endpoint);
  }
  const auto closed = [&](std::uint64_t e) { return e == 0 || c_.gc_endpoint_record(e, 4) == 1; };
  // 3, 4. Closed receipts and inactive bindings whose endpoints are all proven closed.
  std::vector<std::uint64_t> receipts, bindings;
  c_.store_->with_engine([&](const EndpointEngine& engine) {
    for (const auto& r : engine.receipts) {
      if (r.state == ReceiptState::closed) {
        receipts.push_back(r.key);
        bindings.push_back(r.game_endpoint);
        bindings.push_back(r.proxy_endpoint);
        bindings.push_back(r.peer_endpoint);
        bindings.push_back(r.relay_endpoint);
      }
    }
  });
  for (std::size_t i = 0; i < receipts.size(); ++i) {
    if (!std::all_of(bindings.begin() + i * 4, bindings.begin() + i * 4 + 4, closed)) continue;
    c_.store_->with_engine([&](EndpointEngine& engine) { g2n_free_receipt(engine, receipts[i]); });
  }
  std::vector<std::uint64_t> inactive;
  c_.store_->with_engine([&](const EndpointEngine& engine) {
    for (const auto& o : engine.observations) {
      if (o.endpoint != 0 && !o.live) inactive.push_back(o.endpoint);
    }
  });
  for (const std::uint64_t e : inactive) {
    if (!closed(e)) continue;
    c_.store_->with_engine([&](EndpointEngine& engine) { g2n_free_observations(engine, e); });
  }
  // A deleted stream slot whose receipt is gone names nothing: it is given back first.
  c_.leases_.gc_stream_sweep();
  gc_journal_refund();
}

// A closed journal record nothing names any more (no flow slot, stream lease, listener, receipt
// or binding) is freed.
void EndpointClosure::gc_journal_refund() {
  std::vector<JournalRecord> candidates;
  {
    std::lock_guard guard(c_.lock_);
    for (const auto& r : c_.classify_.journal().records()) {
      if (r.endpoint != 0 && r.closed && !gc_journal_used(r.endpoint)) candidates.push_back(r);
    }
  }
  for (const auto& c : candidates) {
    const bool named = c_.store_->with_engine([&](const EndpointEngine& engine) {
      for (const auto& r : engine.receipts) {
        if (r.state != ReceiptState::free &&
            (r.game_endpoint == c.endpoint || r.proxy_endpoint == c.endpoint ||
             r.peer_endpoint == c.endpoint || r.relay_endpoint == c.endpoint)) {
          return true;
        }
      }
      for (const auto& o : engine.observations) {
        if (o.endpoint == c.endpoint) return true;
      }
      return false;
    });
    if (named) continue;
    std::lock_guard guard(c_.lock_);
    for (auto& r : c_.classify_.journal().records()) {
      if (r.endpoint == c.endpoint && r.closed && r.last_seen == c.last_seen &&
          !gc_journal_used(r.endpoint)) {
        r = JournalRecord{};
      }
    }
  }
}

void EndpointClosure::gc_flow_forget(std::uint64_t endpoint) {
  // Reservations never associated with a flow go with their endpoint.
  {
    std::lock_guard guard(c_.lock_);
    for (std::size_t i = 0; i < CoordinatorLeases::kReservedFlows; ++i) {
      FlowSlot& f = c_.leases_.flows()[i];
      if (f.used && f.endpoint == endpoint && f.state == 0) {
        CoordinatorLeases::free_flow(f);
      }
    }
  }
  // Nothing redeems or renews through a dead endpoint any more.
  c_.store_->native_fence(0, endpoint);
  c_.store_->with_engine([&](EndpointEngine& engine) { g2n_close_endpoint(engine, endpoint); });
  std::lock_guard guard(c_.lock_);
  for (auto& slot : c_.listeners_.slots()) {
    if (slot.endpoint != endpoint) continue;
    if (slot.used) {
      slot.live = false;
    } else {
      slot = ListenerSlot{};
    }
  }
}

}  // namespace quorvan::driver
