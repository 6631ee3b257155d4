// The stream leases: each leg of a routed connection is leased once the closure callout saw its
// flow and while its receipt lives; the stream callout lets a leased leg's data pass, and the
// sweep frees the deleted, idle leases whose receipts no longer live.

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "endpoint_engine.hpp"
#include "route_coordinator.hpp"

namespace quorvan::driver {

using namespace result;
using filtering::CalloutDecision;
using filtering::Layer;

namespace {

Layer stream_layer_of(std::uint32_t family) {
  return family == 6 ? Layer::stream_v6 : Layer::stream_v4;
}

}  // namespace

std::uint32_t CoordinatorStreamLeases::gs_wait_scope(std::uint64_t scope, std::uint64_t bound_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
  std::unique_lock guard(c_.lock_);
  for (;;) {
    std::uint32_t live = 0;
    for (auto& s : leases_.streams()) {
      if (s.used && (s.state == 1 || s.state == 2) && (scope == 0 || s.scope == scope)) {
        s.closing = true;
        ++live;
      }
    }
    if (live == 0) return G2_OK;
    if (c_.retirement_.stopping() || std::chrono::steady_clock::now() >= until)
      return G2B_DRAIN_PENDING;
    leases_.wait_until(guard, until);
  }
}

std::uint32_t CoordinatorStreamLeases::gc_stream_admit(std::uint64_t scope, std::uint64_t endpoint,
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
std::size_t CoordinatorStreamLeases::gc_stream_leg(std::uint64_t scope, std::uint64_t endpoint,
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

std::uint32_t CoordinatorStreamLeases::gc_stream_bind(std::uint64_t scope, std::uint64_t endpoint,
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
    full = std::all_of(leases_.streams().begin(), leases_.streams().end(),
                       [](const StreamLease& s) { return s.used; });
  }
  if (full) gc_stream_sweep();
  std::size_t index = leases_.streams().size();
  {
    std::unique_lock guard(c_.lock_);
    if (!c_.stream_guard_.stream_installed_[j]) return G2_NOT_VERIFIED;
    for (std::size_t i = 0; i < leases_.streams().size(); ++i) {
      const StreamLease& s = leases_.streams()[i];
      if (s.used && s.endpoint == endpoint && s.kind == kind) {
        if (s.state != 2 || s.receipt != receipt || s.scope != scope || s.flow != flow ||
            s.closing) {
          return G2_NOT_VERIFIED;
        }
        index = i;
      }
    }
    if (index == leases_.streams().size()) {
      if (c_.stopped_.load()) return G2_NOT_VERIFIED;
      for (std::size_t i = 0; i < leases_.streams().size(); ++i) {
        if (!leases_.streams()[i].used) {
          StreamLease& s = leases_.streams()[i];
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
      if (index == leases_.streams().size()) return G2_NOT_VERIFIED;
      const std::uint32_t callout = c_.stream_guard_.stream_callout_[j];
      guard.unlock();
      const bool associated = c_.engine_.flow_associate_context(flow, layer, callout, index + 1) ==
                              filtering::error::kSuccess;
      guard.lock();
      StreamLease& s = leases_.streams()[index];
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

CalloutDecision CoordinatorStreamLeases::gc_stream_classify(const filtering::ClassifyValues& v,
                                                            const filtering::Filter& filter) {
  // The refusal unless every check below holds.
  CalloutDecision refused{CalloutDecision::Kind::block, std::nullopt};
  if (filter.action != filtering::ActionType::callout_unknown || v.flow_context == 0 ||
      v.flow_context > leases_.streams().size()) {
    return refused;
  }
  const std::size_t index = v.flow_context - 1;
  StreamLease copy;
  {
    std::lock_guard guard(c_.lock_);
    const StreamLease& s = leases_.streams()[index];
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
    const StreamLease& s = leases_.streams()[index];
    if (!s.used || s.state != 2 || s.closing || s.generation != copy.generation ||
        !c_.stream_guard_.stream_installed_[s.stream_index]) {
      return refused;
    }
  }
  return CalloutDecision{CalloutDecision::Kind::permit, std::nullopt};
}

bool CoordinatorStreamLeases::gc_stream_receipt_live(std::uint64_t scope, std::uint64_t receipt) {
  return c_.store_->with_engine([&](const EndpointEngine& engine) {
    return std::any_of(engine.receipts.begin(), engine.receipts.end(), [&](const auto& r) {
      return r.key == receipt && r.scope == scope &&
             (r.state == ReceiptState::redirected || r.state == ReceiptState::bound);
    });
  });
}

std::uint32_t CoordinatorStreamLeases::gc_stream_sweep() {
  struct Deleted {
    std::size_t index;
    std::uint32_t generation;
    std::uint64_t scope;
    std::uint64_t receipt;
  };
  std::vector<Deleted> deleted;
  {
    std::lock_guard guard(c_.lock_);
    for (std::size_t i = 0; i < leases_.streams().size(); ++i) {
      const StreamLease& s = leases_.streams()[i];
      if (s.used && s.state == 3 && !s.busy)
        deleted.push_back({i, s.generation, s.scope, s.receipt});
    }
  }
  std::uint32_t freed = 0;
  for (const auto& d : deleted) {
    // The store's lock is taken outside the slots' lock, as everywhere else.
    if (gc_stream_receipt_live(d.scope, d.receipt)) continue;
    std::lock_guard guard(c_.lock_);
    StreamLease& s = leases_.streams()[d.index];
    if (s.used && s.state == 3 && !s.busy && s.generation == d.generation && s.scope == d.scope &&
        s.receipt == d.receipt) {
      s = StreamLease{};
      s.generation = d.generation + 1;
      ++freed;
    }
  }
  if (freed != 0) leases_.changed();
  return freed;
}

void CoordinatorStreamLeases::gc_stream_delete(Layer layer, std::uint32_t callout,
                                               std::uint64_t context) {
  if (context == 0 || context > leases_.streams().size()) return;
  std::lock_guard guard(c_.lock_);
  StreamLease& s = leases_.streams()[context - 1];
  if (s.used && s.layer == static_cast<std::uint32_t>(layer) && s.callout == callout &&
      (s.state == 1 || s.state == 2)) {
    s.state = 3;
    leases_.changed();
  }
}

}  // namespace quorvan::driver
