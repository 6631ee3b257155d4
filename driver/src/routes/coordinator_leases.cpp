// The lease requests of the route service (redemption, renewal, endpoint refresh) pass only when
// every leg of the connection holds its stream lease; a leg not yet leased answers pending for
// as long as its receipt lives, so the service retries instead of giving the connection up.

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "endpoint_engine.hpp"
#include "route_coordinator.hpp"

namespace quorvan::driver {

using namespace result;

namespace {

// ---- Flow slots and stream leases -------------------------------------------------------------

using filtering::CalloutDecision;
using filtering::Layer;

constexpr std::size_t kReserved = CoordinatorLeases::kReservedFlows;
// How often a drain's wait looks again while no slot ends.
constexpr auto kRetirePeriod = std::chrono::milliseconds(100);
// A slot pending delete is settled after this long even unproven.
constexpr std::uint64_t kSettleAfterMs = 30000;

Layer closure_layer(std::uint32_t family) {
  return family == 6 ? Layer::endpoint_closure_v6 : Layer::endpoint_closure_v4;
}
}  // namespace

bool gc_stream_valid(const EndpointEngine& engine, std::uint64_t scope, std::uint64_t receipt,
                     std::uint64_t endpoint, std::uint32_t kind, std::uint64_t now) {
  if (engine.degraded || g2n_live_grant(engine, scope, now) == nullptr) return false;
  for (const auto& r : engine.receipts) {
    if (r.key != receipt || r.scope != scope) continue;
    if ((r.state != ReceiptState::redirected && r.state != ReceiptState::bound) ||
        r.deadline <= now) {
      return false;
    }
    switch (kind) {
      case 1:
        return r.game_endpoint == endpoint;
      case 2:
        return r.proxy_endpoint == endpoint ||
               (r.proxy_endpoint == 0 && r.state == ReceiptState::redirected);
      case 4:
        return r.relay_endpoint == endpoint && r.relay_bound && r.state == ReceiptState::bound;
      default:
        return false;
    }
  }
  return false;
}

std::uint32_t CoordinatorFlowSlots::gc_wait_flows(std::uint64_t scope, std::uint64_t bound_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
  for (;;) {
    // A slot pending delete counts only while it cannot be settled.
    std::vector<std::size_t> pending;
    {
      std::lock_guard guard(c_.lock_);
      for (std::size_t i = 0; i < leases_.flows().size(); ++i) {
        const FlowSlot& f = leases_.flows()[i];
        if (f.used && f.state == 4 && (scope == 0 || f.scope == scope)) pending.push_back(i);
      }
    }
    for (const std::size_t i : pending) gc_flow_settle(i, true);
    std::unique_lock guard(c_.lock_);
    std::uint32_t live = 0;
    for (auto& f : leases_.flows()) {
      if (f.used && f.flow != 0 && f.state != 3 && (scope == 0 || f.scope == scope)) {
        f.closing = true;
        ++live;
      }
    }
    if (live == 0) return G2_OK;
    if (c_.retirement_.stopping() || std::chrono::steady_clock::now() >= until)
      return G2B_DRAIN_PENDING;
    // The next expiry pass closes the marked flows; their delete callbacks wake this wait.
    leases_.wait_until(guard, std::min(until, std::chrono::steady_clock::now() + kRetirePeriod));
  }
}

bool CoordinatorFlowSlots::gc_flow_settle(std::size_t index, bool ask_management) {
  FlowSlot copy;
  {
    std::lock_guard guard(c_.lock_);
    if (!leases_.flows()[index].used || leases_.flows()[index].state != 4) return false;
    copy = leases_.flows()[index];
  }
  const std::uint64_t now = c_.kernel_.interrupt_time_ms();
  const bool closed = c_.gc_endpoint_record(copy.endpoint, 4) == 1 ||
                      (ask_management && c_.closure_.gc_endpoint_gone(copy.endpoint));
  if (!closed && now - copy.pending_since < kSettleAfterMs) return false;
  // 3, 4. Proven closed, the slot is freed; after a mere time-out it stays deleted until the
  // expiry thread frees it.
  {
    std::lock_guard guard(c_.lock_);
    FlowSlot& f = leases_.flows()[index];
    if (!f.used || f.generation != copy.generation || f.state != 4) return false;
    f.state = 3;
    if (closed && !f.busy) {
      CoordinatorLeases::free_flow(f);
    }
  }
  leases_.changed();
  return true;
}

std::uint32_t CoordinatorFlowSlots::gc_flow_reserve(std::uint64_t scope, std::uint64_t endpoint,
                                                    bool service, std::uint32_t family) {
  if (!c_.filtering_.filters_ || !c_.filtering_.filters_->gc_family(family) ||
      c_.gc_endpoint_record(endpoint, 4) == 1) {
    return G2_NOT_VERIFIED;
  }
  const std::uint32_t role = service ? G2B_SERVICE_CLOSE : G2B_GAME_CLOSE;
  const std::uint32_t callout = c_.filtering_.filters_->callout_id(role, family);
  const std::uint32_t layer = static_cast<std::uint32_t>(*gc_layer(role, family));
  const std::uint64_t now = c_.kernel_.interrupt_time_ms();
  std::lock_guard guard(c_.lock_);
  for (std::size_t i = 0; i < kReserved; ++i) {
    const FlowSlot& f = leases_.flows()[i];
    if (f.used && f.scope == scope && f.endpoint == endpoint && f.layer == layer &&
        f.callout == callout) {
      return f.state == 3 ? G2_NOT_VERIFIED : G2_OK;
    }
  }
  if (c_.stopped_.load()) return G2_LIMIT;
  for (std::size_t i = 0; i < kReserved; ++i) {
    FlowSlot& f = leases_.flows()[i];
    if (!f.used) {
      const std::uint32_t generation = f.generation;
      f = FlowSlot{true, 0, generation, scope, endpoint, now, layer, callout};
      return G2_OK;
    }
  }
  return G2_LIMIT;
}

std::uint64_t CoordinatorFlowSlots::gc_flow_unique(std::uint64_t endpoint, bool service,
                                                   std::uint32_t family) {
  if (!c_.filtering_.filters_ || !c_.filtering_.filters_->gc_family(family)) return 0;
  const std::uint32_t callout =
      c_.filtering_.filters_->callout_id(service ? G2B_SERVICE_CLOSE : G2B_GAME_CLOSE, family);
  std::uint64_t scope = 0;
  std::lock_guard guard(c_.lock_);
  for (std::size_t i = 0; i < kReserved; ++i) {
    const FlowSlot& f = leases_.flows()[i];
    if (!f.used || f.endpoint != endpoint || f.callout != callout) continue;
    if (scope != 0 && f.scope != scope) return 0;
    scope = f.scope;
  }
  return scope;
}

std::uint32_t CoordinatorFlowSlots::gc_flow_associate(std::uint64_t scope, std::uint64_t endpoint,
                                                      std::uint64_t flow, bool service,
                                                      std::uint32_t family) {
  if (!c_.filtering_.filters_ || !c_.filtering_.filters_->gc_family(family) || flow == 0)
    return G2_NOT_VERIFIED;
  const std::uint32_t callout =
      c_.filtering_.filters_->callout_id(service ? G2B_SERVICE_CLOSE : G2B_GAME_CLOSE, family);
  const Layer layer = closure_layer(family);
  const auto layer_id = static_cast<std::uint32_t>(layer);
  const std::uint64_t now = c_.kernel_.interrupt_time_ms();
  std::size_t index = leases_.flows().size();
  bool unreserved = false;
  {
    std::lock_guard guard(c_.lock_);
    bool elsewhere = false;
    for (const auto& f : leases_.flows()) {
      if (!f.used || f.state == 3 || f.flow != flow || f.layer != layer_id ||
          f.callout != callout) {
        continue;
      }
      if (f.scope == scope && f.endpoint == endpoint) return G2_OK;
      elsewhere = true;
    }
    for (std::size_t i = 0; !elsewhere && i < kReserved; ++i) {
      FlowSlot& f = leases_.flows()[i];
      if (f.used && f.state == 0 && f.scope == scope && f.endpoint == endpoint &&
          f.callout == callout) {
        f.state = 1;
        f.busy = true;
        f.flow = flow;
        index = i;
        break;
      }
    }
    // A connection never reserved is associated only to be torn down again.
    if (index == leases_.flows().size()) {
      for (std::size_t i = kReserved; i < leases_.flows().size(); ++i) {
        if (!leases_.flows()[i].used) {
          const std::uint32_t generation = leases_.flows()[i].generation;
          leases_.flows()[i] = FlowSlot{true,     1,       generation, scope, endpoint, now,
                                        layer_id, callout, true,       flow,  true};
          index = i;
          unreserved = true;
          break;
        }
      }
      if (index == leases_.flows().size()) return G2_LIMIT;
    }
  }
  const bool associated = c_.engine_.flow_associate_context(flow, layer, callout, index + 1) ==
                          filtering::error::kSuccess;
  bool failed_open = false;
  {
    std::lock_guard guard(c_.lock_);
    FlowSlot& f = leases_.flows()[index];
    f.busy = false;
    if (f.state == 1) {
      if (associated) {
        f.state = 2;
      } else {
        failed_open = true;
        f.state = 4;
        f.pending_since = c_.kernel_.interrupt_time_ms();
      }
    }
  }
  if (failed_open && c_.gc_endpoint_record(endpoint, 4) == 1) {
    std::lock_guard guard(c_.lock_);
    if (leases_.flows()[index].state == 4) leases_.flows()[index].state = 3;
    failed_open = false;
  }
  if (associated && unreserved) gc_close_flow(scope, endpoint, flow, callout);
  // A failure whose endpoint had already closed ends the slot (state 3) and is not refused here.
  return unreserved || (!associated && failed_open) ? G2_NOT_VERIFIED : G2_OK;
}

void CoordinatorFlowSlots::gc_close_flow(std::uint64_t scope, std::uint64_t endpoint,
                                         std::uint64_t flow, std::uint32_t callout) {
  std::optional<std::uint32_t> layer;
  {
    std::lock_guard guard(c_.lock_);
    for (auto& f : leases_.flows()) {
      if (f.used && f.flow == flow && f.scope == scope && f.endpoint == endpoint &&
          f.callout == callout && f.state != 3) {
        f.closing = true;
        layer = f.layer;
      }
    }
  }
  // Removing the context ends the slot through the flow-delete callback.
  if (layer) c_.engine_.flow_remove_context(flow, static_cast<Layer>(*layer), callout);
}

void CoordinatorFlowSlots::gc_flow_delete(Layer layer, std::uint32_t callout,
                                          std::uint64_t context) {
  if (context == 0 || context > leases_.flows().size()) return;
  const std::size_t index = context - 1;
  FlowSlot copy;
  bool was_associated = false;
  {
    std::lock_guard guard(c_.lock_);
    FlowSlot& f = leases_.flows()[index];
    if (!f.used || f.layer != static_cast<std::uint32_t>(layer) || f.callout != callout ||
        (f.state != 1 && f.state != 2)) {
      return;
    }
    was_associated = f.state == 2;
    f.state = 3;
    copy = f;
  }
  leases_.changed();
  // The flow's end proves its endpoint closed: the slot is freed.
  if (!was_associated || c_.gc_endpoint_record(copy.endpoint, 5) != 1) return;
  std::lock_guard guard(c_.lock_);
  FlowSlot& f = leases_.flows()[index];
  if (f.used && f.state == 3 && f.generation == copy.generation && !f.busy) {
    CoordinatorLeases::free_flow(f);
  }
}

std::uint32_t CoordinatorFlowSlots::gc_flows_remove(std::uint64_t scope) {
  struct Held {
    std::uint64_t flow;
    std::uint32_t layer;
    std::uint32_t callout;
  };
  std::vector<Held> held;
  {
    std::lock_guard guard(c_.lock_);
    for (auto& f : leases_.flows()) {
      if (f.used && f.state == 2 && f.flow != 0 && (scope == 0 || f.scope == scope)) {
        f.closing = true;
        held.push_back({f.flow, f.layer, f.callout});
      }
    }
    for (auto& s : leases_.streams()) {
      if (s.used && s.state == 2 && s.flow != 0 && (scope == 0 || s.scope == scope)) {
        s.closing = true;
        held.push_back({s.flow, s.layer, s.callout});
      }
    }
  }
  // Outside the lock: each removal reaches the delete callback, which takes it.
  std::uint32_t removed = 0;
  for (const auto& h : held) {
    if (c_.engine_.flow_remove_context(h.flow, static_cast<Layer>(h.layer), h.callout) ==
        filtering::error::kSuccess) {
      ++removed;
    }
  }
  return removed;
}

}  // namespace quorvan::driver
