#pragma once

// The filtering session: enrolment opens one dynamic session with the engine (its objects go
// with it), registers the coordinator's callouts and the stream guard's, installs the
// coordinator's provider, sublayer and callouts and has the stream guard install its own, then
// the service's own filters of each family; each is proved installed exactly as registered
// whenever a proof is asked. The engine's state is watched from before the open: a live
// session that did not survive a change fences the owner. Unregistering closes the session; a
// callout the engine will not unregister yet stays parked and is asked again. Everything here
// is under the writer lock; nothing here waits.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "coordinator_filters.hpp"
#include "platform/model/filter_engine.hpp"
#include "platform/model/kernel_model.hpp"

namespace quorvan::driver {

class RouteCoordinator;

class CoordinatorSession {
 public:
  explicit CoordinatorSession(RouteCoordinator& coordinator);

  // Opens the dynamic filtering session and registers the callouts, the provider, sublayer and
  // management objects; the state of the engine is watched from before the open.
  std::uint32_t gc_register();
  // The service's own filters of each family, in one transaction.
  bool gc_add_service_filters();
  // Closes the session and unregisters the callouts; those the engine keeps stay parked.
  void gc_unregister();
  // A callout the engine would not unregister yet: the engine may still call the coordinator.
  bool registration_parked() const;
  // Asks the engine again to unregister the callouts it kept: true once none is registered.
  bool parked_retry();
  // The session is still open.
  bool management_open() const;
  // The coordinator's provider and sublayer are installed as registered.
  bool namespace_inventory() const;
  // The bindings of the service's own filters of a family, as enrolment installed them.
  std::vector<FilterBinding> service_bindings(std::uint32_t family) const;

  // What the session holds, for the parts that add, remove and prove filters in it under the
  // writer lock: the session, the filter table and the service's entries in it, whether the
  // session was live and whether it was lost.
  mutable platform::kernel::PushLock writer_;
  std::optional<filtering::SessionId> session_;
  std::unique_ptr<CoordinatorFilters> filters_;
  std::vector<std::size_t> service_entries_;
  std::atomic<bool> management_live_{false};
  std::atomic<bool> management_dead_{false};

 private:
  // The coordinator's callouts and the stream callouts; the writer lock is held.
  std::uint32_t gc_register_callouts();
  // The engine's state changed: a live session did not survive it, so the owner is fenced.
  void gc_bfe_changed();

  RouteCoordinator& c_;
  filtering::FilterEngine& engine_;
  std::vector<filtering::Guid> registered_callouts_;
  std::vector<FilterLoss> losses_;
  std::optional<std::uint64_t> bfe_subscription_;
};

}  // namespace quorvan::driver
