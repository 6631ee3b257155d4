// The listener claims and the targets installed on them (see coordinator_listeners.hpp).

#include "coordinator_listeners.hpp"

#include "admission_requests.hpp"
#include "route_coordinator.hpp"

namespace quorvan::driver {

using namespace result;

bool same_tuple(const NativeTuple& a, const NativeTuple& b) {
  return encode(a) == encode(b);
}

NativeTuple listening_tuple(const Epw1& w) {
  NativeTuple t;
  t.local = w.listening_local;
  t.local_port = w.listening_local_port;
  t.family = w.listening_family;
  t.compartment = w.listening_compartment;
  return t;
}

std::uint32_t ListenerClaims::gc_listener(const Els1& request, std::uint64_t& generation) {
  NativeTuple tuple;
  tuple.local = request.local;
  tuple.local_port = request.local_port;
  tuple.family = request.family;
  tuple.compartment = request.compartment;
  if (!c_.enrolled() || !c_.filtering_.filters_ || !c_.filtering_.filters_->gc_family(tuple.family))
    return G2_NOT_VERIFIED;
  // The scope's fence must be new, or name this endpoint and be neither revoked nor bound.
  if (const auto fence = c_.store_->fence(request.scope);
      fence && (fence->revoked || fence->bound || fence->endpoint != request.endpoint)) {
    return G2_NOT_VERIFIED;
  }
  if (!c_.classify_.gc_endpoint_query(request.endpoint, tuple)) return G2_NOT_VERIFIED;
  // The service's bind of the listener, as its resource observation recorded it.
  const Address zero{};
  const std::uint64_t sequence = c_.store_->with_engine([&](const EndpointEngine& engine) {
    for (const auto& o : engine.observations) {
      if (o.live && o.kind == G2N_RESOURCE && o.endpoint == request.endpoint &&
          o.tuple.family == tuple.family && o.tuple.compartment == tuple.compartment &&
          o.tuple.local_port == tuple.local_port &&
          (o.tuple.local == zero || o.tuple.local == tuple.local)) {
        return o.sequence;
      }
    }
    return std::uint64_t{0};
  });
  if (sequence == 0) return G2_NOT_VERIFIED;
  // The listen the classify observed for this endpoint, byte for byte.
  std::uint64_t claimed = 0;
  {
    std::lock_guard guard(c_.lock_);
    for (const auto& slot : slots()) {
      if (slot.used && (slot.scope == request.scope || slot.endpoint == request.endpoint)) {
        return G2_NOT_VERIFIED;
      }
    }
    if (generation_ == std::numeric_limits<std::uint64_t>::max()) {
      return G2_NOT_VERIFIED;
    }
    for (std::size_t i = 0; i < slots().size(); ++i) {
      ListenerSlot& slot = slots()[i];
      if (slot.observed && slot.live && slot.endpoint == request.endpoint &&
          same_tuple(slot.tuple, tuple)) {
        slot.used = true;
        slot.scope = request.scope;
        slot.nonce = request.nonce;
        slot.generation = next_generation();
        claimed = slot.generation;
        note_used(i);
        break;
      }
    }
  }
  if (claimed == 0) return G2_NOT_VERIFIED;
  if (c_.store_->stopped() ||
      c_.store_->bind_fence(request.scope, request.endpoint, claimed, sequence) != G2_OK) {
    std::lock_guard guard(c_.lock_);
    for (auto& slot : slots()) {
      if (slot.used && slot.generation == claimed) {
        slot.used = false;
        slot.scope = 0;
      }
    }
    return G2_NOT_VERIFIED;
  }
  generation = claimed;
  return G2_OK;
}

std::uint32_t ListenerClaims::gc_targets(const Ept1& request, const Work& work,
                                         std::uint64_t& generation) {
  auto policy = g2c_target_data(request);
  if (!policy || policy->window.driver != c_.setup_.driver_instance ||
      policy->window.service != c_.service_) {
    return G2_NOT_VERIFIED;
  }
  const Epw1& w = policy->window;
  std::lock_guard writer(c_.filtering_.writer_);
  if (work.cancelled.load() || c_.gc_owner(work.process, work.file) != G2_OK)
    return G2_NOT_VERIFIED;
  // Once, for the scope's claimed and not yet published listener.
  std::lock_guard guard(c_.lock_);
  ListenerSlot* slot = of_scope(w.scope);
  if (slot == nullptr || !slot->live || slot->revoked || slot->publishing || slot->published ||
      slot->target_count != 0 || slot->generation != w.listener ||
      slot->endpoint != w.listener_endpoint || slot->nonce != w.listener_nonce ||
      !same_tuple(slot->tuple, listening_tuple(w))) {
    return G2_NOT_VERIFIED;
  }
  slot->canonical = encode(request.policy);
  slot->targets = policy->targets;
  slot->target_count = policy->target_count;
  generation = w.policy;
  return G2_OK;
}
}  // namespace quorvan::driver
