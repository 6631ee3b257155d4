#pragma once

// The coordinator's leases on connections: a flow slot per TCP connection of a scope whose
// closure the coordinator follows (reserved at its connect, associated with the engine's flow,
// deleted when the flow ends), and a stream lease per leg of a routed connection (game, proxy,
// relay) that the stream callout lets through (the route service's lease requests, which pass
// only while every leg holds its lease, are the lease requests' part). The slots are under the
// coordinator's table lock; the one wait here is for a slot or lease to end, which a scope's
// drain waits on.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "coordinator_requests.hpp"
#include "driver/native_records.hpp"
#include "platform/model/filter_engine.hpp"

namespace quorvan::driver {

struct FlowSlot {
  bool used = false;
  std::uint32_t state = 0;  // 0 reserved, 1 associating, 2 associated, 3 deleted, 4 pending delete
  std::uint32_t generation = 0;
  std::uint64_t scope = 0;
  std::uint64_t endpoint = 0;
  std::uint64_t reserved_at = 0;
  std::uint32_t layer = 0;
  std::uint32_t callout = 0;
  bool closing = false;
  std::uint64_t flow = 0;
  bool busy = false;
  std::uint64_t pending_since = 0;  // ms, when a failed association left it pending delete
};

// A leg's stream lease.
struct StreamLease {
  bool used = false;
  std::uint32_t state = 0;  // 1 associating, 2 associated, 3 deleted
  bool closing = false;
  std::uint64_t scope = 0;
  std::uint64_t endpoint = 0;
  std::uint64_t flow = 0;
  std::uint64_t receipt = 0;
  std::uint32_t kind = 0;  // 1 game leg, 2 proxy leg, 4 relay leg
  std::uint32_t generation = 0;
  std::uint32_t layer = 0;
  std::uint32_t callout = 0;
  std::size_t stream_index = 0;  // of the stream namespace's slots
  bool busy = false;
};

class RouteCoordinator;
struct EndpointEngine;

// A stream slot's lease (its scope, receipt, endpoint and kind) holds: the scope's grant and the
// receipt live, and the receipt names the slot's endpoint for its leg. Called under the store's
// lock.
bool gc_stream_valid(const EndpointEngine& engine, std::uint64_t scope, std::uint64_t receipt,
                     std::uint64_t endpoint, std::uint32_t kind, std::uint64_t now);

class CoordinatorLeases;

// The flow slots: a connect's reservation, its flow's association and closing, and the drains'
// waits for the slots of a scope.
class CoordinatorFlowSlots {
 public:
  CoordinatorFlowSlots(RouteCoordinator& coordinator, CoordinatorLeases& leases)
      : c_(coordinator), leases_(leases) {}

  // Reserves a slot for a connect of the scope whose closure is followed: G2_OK (also when
  // reserved already), G2_NOT_VERIFIED for a closed endpoint, G2_LIMIT when full or stopped.
  std::uint32_t gc_flow_reserve(std::uint64_t scope, std::uint64_t endpoint, bool service,
                                std::uint32_t family);
  // The one scope whose reservations name the endpoint on the closure callout (0: none or many).
  std::uint64_t gc_flow_unique(std::uint64_t endpoint, bool service, std::uint32_t family);
  // Associates the engine's flow with the endpoint's reservation (or with a slot of its own, to
  // tear it down again, when it was never reserved).
  std::uint32_t gc_flow_associate(std::uint64_t scope, std::uint64_t endpoint, std::uint64_t flow,
                                  bool service, std::uint32_t family);
  // Marks the flow's slot closing and removes its context; the delete callback ends the slot.
  void gc_close_flow(std::uint64_t scope, std::uint64_t endpoint, std::uint64_t flow,
                     std::uint32_t callout);
  // The closure callout's flow-delete callback.
  void gc_flow_delete(filtering::Layer layer, std::uint32_t callout, std::uint64_t context);
  // Removes the contexts of every associated flow and stream lease of the scope (0: all); the
  // number removed.
  std::uint32_t gc_flows_remove(std::uint64_t scope);
  // Settles a slot pending delete once its endpoint is proven closed or 30 s passed.
  bool gc_flow_settle(std::size_t slot, bool ask_management);
  // Waits (up to `bound_ms`) until no flow of the scope (0: any) keeps its context.
  std::uint32_t gc_wait_flows(std::uint64_t scope, std::uint64_t bound_ms);

 private:
  RouteCoordinator& c_;
  CoordinatorLeases& leases_;
};

// The stream leases: each leg of a routed connection leased while its receipt lives, the
// stream callout that lets a leased leg's data pass, and the sweep of the idle ones.
class CoordinatorStreamLeases {
 public:
  CoordinatorStreamLeases(RouteCoordinator& coordinator, CoordinatorLeases& leases)
      : c_(coordinator), leases_(leases) {}

  // Leases the leg of a routed connection whose flow the closure callout saw.
  std::uint32_t gc_stream_admit(std::uint64_t scope, std::uint64_t endpoint, std::uint64_t flow,
                                bool service, const NativeTuple& tuple);
  // The stream callout: a leased leg's data passes while its lease holds.
  filtering::CalloutDecision gc_stream_classify(const filtering::ClassifyValues& values,
                                                const filtering::Filter& filter);
  // The stream callout's flow-delete callback.
  void gc_stream_delete(filtering::Layer layer, std::uint32_t callout, std::uint64_t context);
  // Frees the deleted, idle leases whose receipts no longer live; the number freed.
  std::uint32_t gc_stream_sweep();
  // Waits (up to `bound_ms`) until no stream lease of the scope (0: any) lives.
  std::uint32_t gs_wait_scope(std::uint64_t scope, std::uint64_t bound_ms);

 private:
  // The live receipts of the scope that have this leg: how many, and the last one's key and the
  // family its stream lease takes.
  std::size_t gc_stream_leg(std::uint64_t scope, std::uint64_t endpoint, std::uint32_t kind,
                            const NativeTuple& tuple, std::uint64_t now, std::uint64_t& receipt,
                            std::uint32_t& family);
  std::uint32_t gc_stream_bind(std::uint64_t scope, std::uint64_t endpoint, std::uint64_t flow,
                               std::uint32_t kind, const NativeTuple& tuple);
  // True while the scope's receipt `receipt` is redirected or bound.
  bool gc_stream_receipt_live(std::uint64_t scope, std::uint64_t receipt);

  RouteCoordinator& c_;
  CoordinatorLeases& leases_;
};

class CoordinatorLeases {
 public:
  // The first 512 flow slots take reservations; the rest hold connections never reserved.
  static constexpr std::size_t kReservedFlows = 512;

  explicit CoordinatorLeases(RouteCoordinator& coordinator) : c_(coordinator) {}

  // ---- Flow slots ----
  // Reserves a slot for a connect of the scope whose closure is followed: G2_OK (also when
  // reserved already), G2_NOT_VERIFIED for a closed endpoint, G2_LIMIT when full or stopped.
  std::uint32_t gc_flow_reserve(std::uint64_t scope, std::uint64_t endpoint, bool service,
                                std::uint32_t family) {
    return flow_slots_.gc_flow_reserve(scope, endpoint, service, family);
  }
  // The one scope whose reservations name the endpoint on the closure callout (0: none or many).
  std::uint64_t gc_flow_unique(std::uint64_t endpoint, bool service, std::uint32_t family) {
    return flow_slots_.gc_flow_unique(endpoint, service, family);
  }
  // Associates the engine's flow with the endpoint's reservation (or with a slot of its own, to
  // tear it down again, when it was never reserved).
  std::uint32_t gc_flow_associate(std::uint64_t scope, std::uint64_t endpoint, std::uint64_t flow,
                                  bool service, std::uint32_t family) {
    return flow_slots_.gc_flow_associate(scope, endpoint, flow, service, family);
  }
  // Marks the flow's slot closing and removes its context; the delete callback ends the slot.
  void gc_close_flow(std::uint64_t scope, std::uint64_t endpoint, std::uint64_t flow,
                     std::uint32_t callout) {
    flow_slots_.gc_close_flow(scope, endpoint, flow, callout);
  }
  // The closure callout's flow-delete callback.
  void gc_flow_delete(filtering::Layer layer, std::uint32_t callout, std::uint64_t context) {
    flow_slots_.gc_flow_delete(layer, callout, context);
  }
  // Removes the contexts of every associated flow and stream lease of the scope (0: all); the
  // number removed.
  std::uint32_t gc_flows_remove(std::uint64_t scope) { return flow_slots_.gc_flows_remove(scope); }
  // Settles a slot pending delete once its endpoint is proven closed or 30 s passed.
  bool gc_flow_settle(std::size_t slot, bool ask_management) {
    return flow_slots_.gc_flow_settle(slot, ask_management);
  }
  // Waits (up to `bound_ms`) until no flow of the scope (0: any) keeps its context.
  std::uint32_t gc_wait_flows(std::uint64_t scope, std::uint64_t bound_ms) {
    return flow_slots_.gc_wait_flows(scope, bound_ms);
  }

  // ---- Stream leases ----
  // Leases the leg of a routed connection whose flow the closure callout saw.
  std::uint32_t gc_stream_admit(std::uint64_t scope, std::uint64_t endpoint, std::uint64_t flow,
                                bool service, const NativeTuple& tuple) {
    return stream_leases_.gc_stream_admit(scope, endpoint, flow, service, tuple);
  }
  // The stream callout: a leased leg's data passes while its lease holds.
  filtering::CalloutDecision gc_stream_classify(const filtering::ClassifyValues& values,
                                                const filtering::Filter& filter) {
    return stream_leases_.gc_stream_classify(values, filter);
  }
  // The stream callout's flow-delete callback.
  void gc_stream_delete(filtering::Layer layer, std::uint32_t callout, std::uint64_t context) {
    stream_leases_.gc_stream_delete(layer, callout, context);
  }
  // Frees the deleted, idle leases whose receipts no longer live; the number freed.
  std::uint32_t gc_stream_sweep() { return stream_leases_.gc_stream_sweep(); }
  // Waits (up to `bound_ms`) until no stream lease of the scope (0: any) lives.
  std::uint32_t gs_wait_scope(std::uint64_t scope, std::uint64_t bound_ms) {
    return stream_leases_.gs_wait_scope(scope, bound_ms);
  }

  // ---- With the table lock held ----
  std::array<FlowSlot, 1024>& flows() { return flows_; }
  const std::array<FlowSlot, 1024>& flows() const { return flows_; }
  std::array<StreamLease, 512>& streams() { return streams_; }
  const std::array<StreamLease, 512>& streams() const { return streams_; }
  // Frees a flow slot; its generation moves on, so a stale copy never matches it again.
  static void free_flow(FlowSlot& slot) {
    const std::uint32_t generation = slot.generation + 1;
    slot = FlowSlot{};
    slot.generation = generation;
  }
  // Waits in `guard` (holding the table lock) until a slot or lease ends or `until` passes.
  void wait_until(std::unique_lock<std::mutex>& guard,
                  std::chrono::steady_clock::time_point until) {
    changed_.wait_until(guard, until);
  }

  // Wakes the waits: a slot or lease ended, or the drain gives up. The lock may be held or not.
  void changed() { changed_.notify_all(); }

 private:
  RouteCoordinator& c_;
  CoordinatorFlowSlots flow_slots_{c_, *this};
  CoordinatorStreamLeases stream_leases_{c_, *this};
  // Told when a flow slot or stream lease ends.
  std::condition_variable changed_;
  std::array<FlowSlot, 1024> flows_{};
  std::array<StreamLease, 512> streams_{};
};

}  // namespace quorvan::driver
