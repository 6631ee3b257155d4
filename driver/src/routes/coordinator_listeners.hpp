#pragma once

// Listener claims: the route service claims one of its observed loopback listeners for a scope
// (the listen the classify observed for that endpoint, byte for byte, and the service's bind of
// it as its resource observation recorded it), which binds the scope's fence to the endpoint
// and hands out a listener generation; then installs the scope's targets on the claimed
// listener, once, before it is published. The listener slots are here, under the
// coordinator's table lock (a scope's retirement revokes and frees them with its fence note,
// the classify marks them observed and live); nothing waits on them.

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

#include "coordinator_requests.hpp"
#include "driver/native_records.hpp"
#include "endpoint_engine.hpp"

namespace quorvan::driver {

// A listener as the classify observed it and a scope's claim holds it.
struct ListenerSlot {
  bool used = false;
  bool live = false;
  bool observed = false;
  bool publishing = false;
  bool published = false;
  bool revoked = false;
  std::uint64_t scope = 0;
  std::uint64_t endpoint = 0;
  std::uint64_t generation = 0;
  Id16 nonce{};
  NativeTuple tuple;
  // The target pool: the policy bytes the targets were installed for, and the targets.
  Bytes canonical;
  std::uint32_t target_count = 0;
  std::array<G2nTarget, G2N_TARGETS> targets{};
};

// Two tuples are the same listener when their encodings are byte for byte the same.
bool same_tuple(const NativeTuple& a, const NativeTuple& b);
// The listener a policy window names.
NativeTuple listening_tuple(const Epw1& w);

class RouteCoordinator;

class ListenerClaims {
 public:
  explicit ListenerClaims(RouteCoordinator& coordinator) : c_(coordinator) {}

  // Claims the observed listener of the request's endpoint for its scope: G2_OK with the
  // listener generation, G2_NOT_VERIFIED when the scope or endpoint has one already.
  std::uint32_t gc_listener(const Els1& request, std::uint64_t& generation);
  // Installs the scope's targets on its claimed, unpublished listener, once.
  std::uint32_t gc_targets(const Ept1& request, const Work& work, std::uint64_t& generation);

  // ---- The listener slots, with the table lock held ----
  std::array<ListenerSlot, 64>& slots() { return slots_; }
  const std::array<ListenerSlot, 64>& slots() const { return slots_; }
  // The claimed slot of a scope, looked for among the slots ever used; none when it has none.
  ListenerSlot* of_scope(std::uint64_t scope) {
    for (std::uint32_t i = 0; i < count_; ++i) {
      if (slots_[i].used && slots_[i].scope == scope) return &slots_[i];
    }
    return nullptr;
  }
  // Counts slot `index` among the slots ever used.
  void note_used(std::size_t index) {
    count_ = std::max<std::uint32_t>(count_, static_cast<std::uint32_t>(index + 1));
  }
  // The highest listener generation handed out (0: none yet).
  std::uint64_t generation() const { return generation_; }
  // The next listener generation; 0 once they ran out.
  std::uint64_t next_generation() {
    return generation_ == std::numeric_limits<std::uint64_t>::max() ? 0 : ++generation_;
  }

 private:
  RouteCoordinator& c_;
  std::array<ListenerSlot, 64> slots_{};
  std::uint32_t count_ = 0;
  std::uint64_t generation_ = 0;
};

}  // namespace quorvan::driver
