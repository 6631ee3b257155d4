#include "route_coordinator.hpp"

#include "driver/native_codes.hpp"

namespace quorvan::driver {

std::unique_ptr<RouteCoordinator> RouteCoordinator::create(const Id16& driver_instance,
                                                           std::uint32_t boot_id) {
  return std::unique_ptr<RouteCoordinator>(new RouteCoordinator(driver_instance, boot_id));
}

Answer RouteCoordinator::device_control(platform::kernel::Request&, platform::kernel::ProcessId,
                                        platform::kernel::FileId) {
  // Enrollment and the request worker are not built: refuse rather than pretend.
  return {status::STATUS_DEVICE_NOT_READY, 0};
}

void RouteCoordinator::process_exit(platform::kernel::ProcessId) {
  owner_fenced_ = true;
}

void RouteCoordinator::cleanup(platform::kernel::FileId) {
  owner_fenced_ = true;
}

std::uint32_t lingering_coordinators() {
  return 0;
}

}  // namespace quorvan::driver
