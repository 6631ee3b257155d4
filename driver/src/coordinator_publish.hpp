#pragma once

// Publication: the route service claims an observed listening endpoint for a scope, installs the
// scope's targets on it, publishes the scope's route (its game filters and its row in the
// store, checked against the grant and the claim) and refreshes the grant; a scope's status is
// read from what publication left. The listener slots are under the coordinator's table lock
// (a scope's retirement revokes and frees them with its fence note); nothing waits on them.

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

#include "coordinator_requests.hpp"
#include "driver/native_records.hpp"
#include "endpoint_engine.hpp"
#include "route_store.hpp"

namespace quorvan::driver {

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

class RouteCoordinator;

class ScopePublication {
 public:
  explicit ScopePublication(RouteCoordinator& coordinator) : c_(coordinator) {}

  // Claims the observed listener of the request's endpoint for its scope: G2_OK with the
  // listener generation, G2_NOT_VERIFIED when the scope or endpoint has one already.
  std::uint32_t gc_listener(const Els1& request, std::uint64_t& generation);
  // Installs the scope's targets on its claimed, unpublished listener, once.
  std::uint32_t gc_targets(const Ept1& request, const Work& work, std::uint64_t& generation);
  // Publishes the scope: its game filters and its store row, with the grant the request asks.
  std::uint32_t gc_publish(const Epp1& request, const Work& work, std::uint64_t& generation);
  // Renews the published scope's grant.
  std::uint32_t gc_refresh(const Egr1& request, const Work& work, std::uint64_t& generation,
                           std::uint64_t& sequence, std::uint32_t& remaining);
  // The published scope's status words and the grant's remaining time.
  std::uint32_t gc_status(const Work& work, std::uint64_t& word_1, std::uint64_t& word_2,
                          std::uint32_t& remaining);
  // Removes the scope's game filters; the writer lock is held.
  std::uint32_t gc_remove_scope(std::uint64_t scope);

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
  // The steps of gc_publish. Undo wants the writer lock held and releases it.
  bool gc_publish_claim_listener(const Epp1& request, StorePrepare& body, ListenerSlot& copy);
  std::uint32_t gc_publish_undo(StoreRow* row, std::uint64_t scope);
  bool gc_publish_game_filters(const StorePrepare& body, const Bytes32& digest,
                               std::size_t game_filters);
  bool gc_publish_row_filters(StorePrepare& body, std::size_t game_filters);
  bool gc_publish_still_holds(const StorePrepare& body, const StoreRow& row,
                              const Bytes& policy_bytes, const Work& work,
                              const ListenerSlot& copy);
  std::uint32_t gc_publish_route(const Epw1& w, const Work& work, std::uint64_t& generation);

  RouteCoordinator& c_;
  std::array<ListenerSlot, 64> slots_{};
  std::uint32_t count_ = 0;
  std::uint64_t generation_ = 0;
};

}  // namespace quorvan::driver
