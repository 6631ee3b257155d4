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
Layer stream_layer_of(std::uint32_t family) {
  return family == 6 ? Layer::stream_v6 : Layer::stream_v4;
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

std::uint32_t CoordinatorLeases::gc_wait_flows(std::uint64_t scope, std::uint64_t bound_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
  for (;;) {
    // A slot pending delete counts only while it cannot be settled.
    std::vector<std::size_t> pending;
    {
      std::lock_guard guard(c_.lock_);
      for (std::size_t i = 0; i < flows().size(); ++i) {
        const FlowSlot& f = flows()[i];
        if (f.used && f.state == 4 && (scope == 0 || f.scope == scope)) pending.push_back(i);
      }
    }
    for (const std::size_t i : pending) gc_flow_settle(i, true);
    std::unique_lock guard(c_.lock_);
    std::uint32_t live = 0;
    for (auto& f : flows()) {
      if (f.used && f.flow != 0 && f.state != 3 && (scope == 0 || f.scope == scope)) {
        f.closing = true;
        ++live;
      }
    }
    if (live == 0) return G2_OK;
    if (c_.retirement_.stopping() || std::chrono::steady_clock::now() >= until)
      return G2B_DRAIN_PENDING;
    // The next expiry pass closes the marked flows; their delete callbacks wake this wait.
    wait_until(guard, std::min(until, std::chrono::steady_clock::now() + kRetirePeriod));
  }
}

std::uint32_t CoordinatorLeases::gs_wait_scope(std::uint64_t scope, std::uint64_t bound_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
  std::unique_lock guard(c_.lock_);
  for (;;) {
    std::uint32_t live = 0;
    for (auto& s : streams()) {
      if (s.used && (s.state == 1 || s.state == 2) && (scope == 0 || s.scope == scope)) {
        s.closing = true;
        ++live;
      }
    }
    if (live == 0) return G2_OK;
    if (c_.retirement_.stopping() || std::chrono::steady_clock::now() >= until)
      return G2B_DRAIN_PENDING;
    wait_until(guard, until);
  }
}

bool CoordinatorLeases::gc_flow_settle(std::size_t index, bool ask_management) {
  FlowSlot copy;
  {
    std::lock_guard guard(c_.lock_);
    if (!flows()[index].used || flows()[index].state != 4) return false;
    copy = flows()[index];
  }
  const std::uint64_t now = c_.kernel_.interrupt_time_ms();
  const bool closed = c_.gc_endpoint_record(copy.endpoint, 4) == 1 ||
                      (ask_management && c_.closure_.gc_endpoint_gone(copy.endpoint));
  if (!closed && now - copy.pending_since < kSettleAfterMs) return false;
  // 3, 4. Proven closed, the slot is freed; after a mere time-out it stays deleted until the
  // expiry thread frees it.
  {
    std::lock_guard guard(c_.lock_);
    FlowSlot& f = flows()[index];
    if (!f.used || f.generation != copy.generation || f.state != 4) return false;
    f.state = 3;
    if (closed && !f.busy) {
      CoordinatorLeases::free_flow(f);
    }
  }
  changed();
  return true;
}

std::uint32_t CoordinatorLeases::gc_flow_reserve(std::uint64_t scope, std::uint64_t endpoint,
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
    const FlowSlot& f = flows()[i];
    if (f.used && f.scope == scope && f.endpoint == endpoint && f.layer == layer &&
        f.callout == callout) {
      return f.state == 3 ? G2_NOT_VERIFIED : G2_OK;
    }
  }
  if (c_.stopped_.load()) return G2_LIMIT;
  for (std::size_t i = 0; i < kReserved; ++i) {
    FlowSlot& f = flows()[i];
    if (!f.used) {
      const std::uint32_t generation = f.generation;
      f = FlowSlot{true, 0, generation, scope, endpoint, now, layer, callout};
      return G2_OK;
    }
  }
  return G2_LIMIT;
}

std::uint64_t CoordinatorLeases::gc_flow_unique(std::uint64_t endpoint, bool service,
                                                std::uint32_t family) {
  if (!c_.filtering_.filters_ || !c_.filtering_.filters_->gc_family(family)) return 0;
  const std::uint32_t callout =
      c_.filtering_.filters_->callout_id(service ? G2B_SERVICE_CLOSE : G2B_GAME_CLOSE, family);
  std::uint64_t scope = 0;
  std::lock_guard guard(c_.lock_);
  for (std::size_t i = 0; i < kReserved; ++i) {
    const FlowSlot& f = flows()[i];
    if (!f.used || f.endpoint != endpoint || f.callout != callout) continue;
    if (scope != 0 && f.scope != scope) return 0;
    scope = f.scope;
  }
  return scope;
}

std::uint32_t CoordinatorLeases::gc_flow_associate(std::uint64_t scope, std::uint64_t endpoint,
                                                   std::uint64_t flow, bool service,
                                                   std::uint32_t family) {
  if (!c_.filtering_.filters_ || !c_.filtering_.filters_->gc_family(family) || flow == 0)
    return G2_NOT_VERIFIED;
  const std::uint32_t callout =
      c_.filtering_.filters_->callout_id(service ? G2B_SERVICE_CLOSE : G2B_GAME_CLOSE, family);
  const Layer layer = closure_layer(family);
  const auto layer_id = static_cast<std::uint32_t>(layer);
  const std::uint64_t now = c_.kernel_.interrupt_time_ms();
  std::size_t index = flows().size();
  bool unreserved = false;
  {
    std::lock_guard guard(c_.lock_);
    bool elsewhere = false;
    for (const auto& f : flows()) {
      if (!f.used || f.state == 3 || f.flow != flow || f.layer != layer_id || f.callout != callout) {
        continue;
      }
      if (f.scope == scope && f.endpoint == endpoint) return G2_OK;
      elsewhere = true;
    }
    for (std::size_t i = 0; !elsewhere && i < kReserved; ++i) {
      FlowSlot& f = flows()[i];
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
    if (index == flows().size()) {
      for (std::size_t i = kReserved; i < flows().size(); ++i) {
        if (!flows()[i].used) {
          const std::uint32_t generation = flows()[i].generation;
          flows()[i] = FlowSlot{true,     1,       generation, scope, endpoint, now,
                                layer_id, callout, true,       flow,  true};
          index = i;
          unreserved = true;
          break;
        }
      }
      if (index == flows().size()) return G2_LIMIT;
    }
  }
  const bool associated = c_.engine_.flow_associate_context(flow, layer, callout, index + 1) ==
                          filtering::error::kSuccess;
  bool failed_open = false;
  {
    std::lock_guard guard(c_.lock_);
    FlowSlot& f = flows()[index];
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
    if (flows()[index].state == 4) flows()[index].state = 3;
    failed_open = false;
  }
  if (associated && unreserved) gc_close_flow(scope, endpoint, flow, callout);
  // A failure whose endpoint had already closed ends the slot (state 3) and is not refused here.
  return unreserved || (!associated && failed_open) ? G2_NOT_VERIFIED : G2_OK;
}

void CoordinatorLeases::gc_close_flow(std::uint64_t scope, std::uint64_t endpoint,
                                      std::uint64_t flow, std::uint32_t callout) {
  std::optional<std::uint32_t> layer;
  {
    std::lock_guard guard(c_.lock_);
    for (auto& f : flows()) {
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

void CoordinatorLeases::gc_flow_delete(Layer layer, std::uint32_t callout, std::uint64_t context) {
  if (context == 0 || context > flows().size()) return;
  const std::size_t index = context - 1;
  FlowSlot copy;
  bool was_associated = false;
  {
    std::lock_guard guard(c_.lock_);
    FlowSlot& f = flows()[index];
    if (!f.used || f.layer != static_cast<std::uint32_t>(layer) || f.callout != callout ||
        (f.state != 1 && f.state != 2)) {
      return;
    }
    was_associated = f.state == 2;
    f.state = 3;
    copy = f;
  }
  changed();
  // The flow's end proves its endpoint closed: the slot is freed.
  if (!was_associated || c_.gc_endpoint_record(copy.endpoint, 5) != 1) return;
  std::lock_guard guard(c_.lock_);
  FlowSlot& f = flows()[index];
  if (f.used && f.state == 3 && f.generation == copy.generation && !f.busy) {
    CoordinatorLeases::free_flow(f);
  }
}

std::uint32_t CoordinatorLeases::gc_flows_remove(std::uint64_t scope) {
  struct Held {
    std::uint64_t flow;
    std::uint32_t layer;
    std::uint32_t callout;
  };
  std::vector<Held> held;
  {
    std::lock_guard guard(c_.lock_);
    for (auto& f : flows()) {
      if (f.used && f.state == 2 && f.flow != 0 && (scope == 0 || f.scope == scope)) {
        f.closing = true;
        held.push_back({f.flow, f.layer, f.callout});
      }
    }
    for (auto& s : streams()) {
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

std::uint32_t CoordinatorLeases::gc_stream_admit(std::uint64_t scope, std::uint64_t endpoint,
                                                 std::uint64_t flow, bool service,
                                                 const NativeTuple& tuple) {
  std::uint32_t kind = 1;
  if (service) {
    kind = c_.store_->with_engine([&](const EndpointEngine& engine) {
      for (const auto& o : engine.observations) {
        if (o.live && o.kind == G2N_ACCEPTED && o.endpoint == endpoint) return 2u;
      }
      for (const auto& r : engine.receipts) {
        if (r.state != ReceiptState::free && r.scope == scope && r.relay_bound &&
            r.relay_endpoint == endpoint) {
          return 4u;
        }
      }
      return 0u;
    });
    if (kind == 0) return G2_NOT_VERIFIED;
  }
  return gc_stream_bind(scope, endpoint, flow, kind, tuple);
}

// The live receipts of the scope that have this leg: how many, and the last one's key and the
// family its stream lease takes.
std::size_t CoordinatorLeases::gc_stream_leg(std::uint64_t scope, std::uint64_t endpoint,
                                             std::uint32_t kind, const NativeTuple& tuple,
                                             std::uint64_t now, std::uint64_t& receipt,
                                             std::uint32_t& family) {
  std::size_t matches = 0;
  c_.store_->with_engine([&](const EndpointEngine& engine) {
    for (const auto& r : engine.receipts) {
      if (r.scope != scope || r.deadline <= now ||
          (r.state != ReceiptState::redirected && r.state != ReceiptState::bound)) {
        continue;
      }
      bool leg = false;
      if (kind == 1) {
        leg = r.game_endpoint == endpoint;
      } else if (kind == 4) {
        leg = r.relay_bound && r.relay_endpoint == endpoint;
      } else if (kind == 2) {
        // The accepted connection is the far end of the game's.
        leg = r.game_tuple_set && r.game_tuple.family == tuple.family &&
              r.game_tuple.local == tuple.remote && r.game_tuple.local_port == tuple.remote_port &&
              r.game_tuple.remote == tuple.local && r.game_tuple.remote_port == tuple.local_port;
      }
      if (!leg) continue;
      ++matches;
      receipt = r.key;
      family = kind == 1 && r.mapped ? 6 : (r.game_tuple_set ? r.game_tuple.family : tuple.family);
    }
  });
  return matches;
}

std::uint32_t CoordinatorLeases::gc_stream_bind(std::uint64_t scope, std::uint64_t endpoint,
                                                std::uint64_t flow, std::uint32_t kind,
                                                const NativeTuple& tuple) {
  if (flow == 0 || endpoint == 0 || !c_.filtering_.filters_) return G2_NOT_VERIFIED;
  const std::uint64_t now = std::max<std::uint64_t>(c_.kernel_.interrupt_time_ms(), 1);
  // Exactly one live receipt of the scope has this leg.
  std::uint64_t receipt = 0;
  std::uint32_t family = 0;
  const std::size_t matches = gc_stream_leg(scope, endpoint, kind, tuple, now, receipt, family);
  if (matches != 1 || !c_.filtering_.filters_->gc_family(family)) return G2_NOT_VERIFIED;
  const std::uint32_t side = kind == 1 ? G2S_GAME : G2S_SERVICE;
  const auto slots = c_.stream_guard_.stream_slots();
  std::size_t j = slots.size();
  for (std::size_t k = 0; k < slots.size(); ++k) {
    if (slots[k].role == side && slots[k].family == family) j = k;
  }
  if (j == slots.size()) return G2_NOT_VERIFIED;
  const Layer layer = stream_layer_of(family);
  // Deleted slots whose receipts are gone are given back once every slot is taken.
  bool full = false;
  {
    std::lock_guard guard(c_.lock_);
    full = std::all_of(streams().begin(), streams().end(),
                       [](const StreamLease& s) { return s.used; });
  }
  if (full) gc_stream_sweep();
  std::size_t index = streams().size();
  {
    std::unique_lock guard(c_.lock_);
    if (!c_.stream_guard_.stream_installed_[j]) return G2_NOT_VERIFIED;
    for (std::size_t i = 0; i < streams().size(); ++i) {
      const StreamLease& s = streams()[i];
      if (s.used && s.endpoint == endpoint && s.kind == kind) {
        if (s.state != 2 || s.receipt != receipt || s.scope != scope || s.flow != flow ||
            s.closing) {
          return G2_NOT_VERIFIED;
        }
        index = i;
      }
    }
    if (index == streams().size()) {
      if (c_.stopped_.load()) return G2_NOT_VERIFIED;
      for (std::size_t i = 0; i < streams().size(); ++i) {
        if (!streams()[i].used) {
          StreamLease& s = streams()[i];
          const std::uint32_t generation = s.generation;
          s = StreamLease{};
          s.used = true;
          s.state = 1;
          s.busy = true;
          s.scope = scope;
          s.endpoint = endpoint;
          s.flow = flow;
          s.receipt = receipt;
          s.kind = kind;
          s.generation = generation;
          s.layer = static_cast<std::uint32_t>(layer);
          s.callout = c_.stream_guard_.stream_callout_[j];
          s.stream_index = j;
          index = i;
          break;
        }
      }
      if (index == streams().size()) return G2_NOT_VERIFIED;
      const std::uint32_t callout = c_.stream_guard_.stream_callout_[j];
      guard.unlock();
      const bool associated = c_.engine_.flow_associate_context(flow, layer, callout, index + 1) ==
                              filtering::error::kSuccess;
      guard.lock();
      StreamLease& s = streams()[index];
      s.busy = false;
      if (s.state == 1) s.state = associated ? 2 : 3;
      if (s.state != 2 || s.closing || c_.stopped_.load() ||
          !c_.stream_guard_.stream_installed_[j]) {
        return G2_NOT_VERIFIED;
      }
    }
  }
  return c_.store_->with_engine([&](const EndpointEngine& engine) {
    return gc_stream_valid(engine, scope, receipt, endpoint, kind, now) ? G2_OK : G2_NOT_VERIFIED;
  });
}

CalloutDecision CoordinatorLeases::gc_stream_classify(const filtering::ClassifyValues& v,
                                                      const filtering::Filter& filter) {
  // The refusal unless every check below holds.
  CalloutDecision refused{CalloutDecision::Kind::block, std::nullopt};
  if (filter.action != filtering::ActionType::callout_unknown || v.flow_context == 0 ||
      v.flow_context > streams().size()) {
    return refused;
  }
  const std::size_t index = v.flow_context - 1;
  StreamLease copy;
  {
    std::lock_guard guard(c_.lock_);
    const StreamLease& s = streams()[index];
    if (!s.used || s.state != 2 || s.closing || c_.stopped_.load() ||
        s.layer != static_cast<std::uint32_t>(v.layer) ||
        !c_.stream_guard_.stream_installed_[s.stream_index] ||
        c_.stream_guard_.stream_filter_[s.stream_index] != filter.filter_id ||
        s.flow != v.flow_handle) {
      return refused;
    }
    copy = s;
  }
  Id16 service{};
  {
    std::lock_guard guard(c_.lock_);
    service = c_.service_;
  }
  StoreRead read;
  struct ReadGuard {
    StoreRead& read;
    ~ReadGuard() { RouteStore::read_release(read); }
  } read_guard{read};
  const std::uint64_t now = std::max<std::uint64_t>(c_.kernel_.interrupt_time_ms(), 1);
  if (c_.store_->read_acquire(copy.scope, c_.setup_.driver_instance, service, read) != G2_OK ||
      !c_.store_->live(read, now)) {
    return refused;
  }
  const bool valid = c_.store_->with_engine([&](const EndpointEngine& engine) {
    return gc_stream_valid(engine, copy.scope, copy.receipt, copy.endpoint, copy.kind, now);
  });
  if (!valid) return refused;
  {
    std::lock_guard guard(c_.lock_);
    const StreamLease& s = streams()[index];
    if (!s.used || s.state != 2 || s.closing || s.generation != copy.generation ||
        !c_.stream_guard_.stream_installed_[s.stream_index]) {
      return refused;
    }
  }
  return CalloutDecision{CalloutDecision::Kind::permit, std::nullopt};
}

bool CoordinatorLeases::gc_stream_receipt_live(std::uint64_t scope, std::uint64_t receipt) {
  return c_.store_->with_engine([&](const EndpointEngine& engine) {
    return std::any_of(engine.receipts.begin(), engine.receipts.end(), [&](const auto& r) {
      return r.key == receipt && r.scope == scope &&
             (r.state == ReceiptState::redirected || r.state == ReceiptState::bound);
    });
  });
}

std::uint32_t CoordinatorLeases::gc_stream_sweep() {
  struct Deleted {
    std::size_t index;
    std::uint32_t generation;
    std::uint64_t scope;
    std::uint64_t receipt;
  };
  std::vector<Deleted> deleted;
  {
    std::lock_guard guard(c_.lock_);
    for (std::size_t i = 0; i < streams().size(); ++i) {
      const StreamLease& s = streams()[i];
      if (s.used && s.state == 3 && !s.busy) deleted.push_back({i, s.generation, s.scope, s.receipt});
    }
  }
  std::uint32_t freed = 0;
  for (const auto& d : deleted) {
    // The store's lock is taken outside the slots' lock, as everywhere else.
    if (gc_stream_receipt_live(d.scope, d.receipt)) continue;
    std::lock_guard guard(c_.lock_);
    StreamLease& s = streams()[d.index];
    if (s.used && s.state == 3 && !s.busy && s.generation == d.generation &&
        s.scope == d.scope && s.receipt == d.receipt) {
      s = StreamLease{};
      s.generation = d.generation + 1;
      ++freed;
    }
  }
  if (freed != 0) changed();
  return freed;
}

void CoordinatorLeases::gc_stream_delete(Layer layer, std::uint32_t callout,
                                         std::uint64_t context) {
  if (context == 0 || context > streams().size()) return;
  std::lock_guard guard(c_.lock_);
  StreamLease& s = streams()[context - 1];
  if (s.used && s.layer == static_cast<std::uint32_t>(layer) && s.callout == callout &&
      (s.state == 1 || s.state == 2)) {
    s.state = 3;
    changed();
  }
}

}  // namespace quorvan::driver
