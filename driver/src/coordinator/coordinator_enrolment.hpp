#pragma once

// Enrolment: the service binding binds the coordinator, once, to one route service process and
// its descriptor. It takes the owner lease, makes the service identity and the diagnostics
// ring, fills the redirect nonce ring, has the filtering session register the callouts and add
// the service's own filters (each proved), admits the store's observer with the service's
// bindings, makes the enrolment's UDP module, gives the admission coordinator its route
// authority and starts expiry. Any failure fences the owner. The enrolment writes the
// coordinator's owner fields and holds no state of its own; nothing here waits.

#include <cstdint>

#include "driver/native_records.hpp"
#include "platform/model/kernel_model.hpp"

namespace quorvan::driver {

class RouteCoordinator;

class CoordinatorEnrolment {
 public:
  explicit CoordinatorEnrolment(RouteCoordinator& coordinator) : c_(coordinator) {}

  // Enrols the caller: G2_OK, or G2_NOT_VERIFIED with the owner fenced.
  std::uint32_t gc_enroll(const Esb1& request, platform::kernel::ProcessId process,
                          platform::kernel::FileId file);

 private:
  // The enrolment's UDP module, and the route authority of the admission coordinator.
  bool gc_attach_udp(platform::kernel::ProcessId process, platform::kernel::FileId file);

  RouteCoordinator& c_;
};

}  // namespace quorvan::driver
