#pragma once

// The stream guard: a conditional callout per role (game and service) and family at the stream
// layer, with its own provider, sublayer and one filter each, through which every leg of a
// routed connection passes only while it holds its stream lease (the leases decide; the guard
// holds the objects). They are registered and installed in the coordinator's session and
// proved installed exactly as registered; a deleted stream filter degrades the store. The
// slots' callouts, installed flags and filters are under the coordinator's table lock once
// registered; nothing here waits.

#include <array>
#include <cstdint>
#include <vector>

#include "coordinator_filters.hpp"
#include "platform/model/filter_engine.hpp"

namespace quorvan::driver {

class RouteCoordinator;

// A stream guard's slot: its role and family.
struct StreamSlot {
  std::uint32_t role = 0;
  std::uint32_t family = 0;
};

class StreamGuard {
 public:
  explicit StreamGuard(RouteCoordinator& coordinator);

  // The slots, one per role and family the owner routes.
  std::vector<StreamSlot> stream_slots() const;
  // Registers each slot's callout, adding its key to `registered`; the writer lock is held.
  std::uint32_t gs_register_callouts(std::vector<filtering::Guid>& registered);
  // The provider, sublayer, callouts and filters, in the session's open transaction.
  std::uint32_t gs_register_management(filtering::SessionId session);
  // The guard's objects are installed exactly as registered.
  bool gs_inventory() const;

  // Each slot's callout id, whether its callout is installed, and its filter's id.
  std::array<std::uint32_t, 4> stream_callout_{};
  std::array<bool, 4> stream_installed_{};
  std::array<std::uint64_t, 4> stream_filter_{};

 private:
  // The stream callouts' filter notifications: a deleted stream filter degrades the store.
  std::uint32_t gs_notify(filtering::NotifyType type, const filtering::Filter& filter);

  RouteCoordinator& c_;
  filtering::FilterEngine& engine_;
};

}  // namespace quorvan::driver
