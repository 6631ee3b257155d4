#pragma once

// Publication: once the route service has claimed a listener for a scope and installed its
// targets (see the listener claims), it publishes the scope's route: its game filters and its
// row in the store, checked against the grant and the claim, the selection routed by the
// admission side; any refusal leaves no filter of the scope installed and no row prepared. A
// closed scope's game filters are removed here too. Publication holds no state of its own (the
// claim is the listener claims', the row the store's); nothing here waits.

#include <cstdint>

#include "coordinator_listeners.hpp"
#include "coordinator_requests.hpp"
#include "driver/native_records.hpp"
#include "endpoint_engine.hpp"
#include "route_store.hpp"

namespace quorvan::driver {

class RouteCoordinator;

class ScopePublication {
 public:
  explicit ScopePublication(RouteCoordinator& coordinator) : c_(coordinator) {}

  // Publishes the scope: its game filters and its store row, with the grant the request asks.
  std::uint32_t gc_publish(const Epp1& request, const Work& work, std::uint64_t& generation);
  // Removes the scope's game filters; the writer lock is held.
  std::uint32_t gc_remove_scope(std::uint64_t scope);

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
};

}  // namespace quorvan::driver
