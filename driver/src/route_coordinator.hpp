#pragma once

// The route coordinator as the driver's frame sees it: made at load and after every owner
// cleanup, handed every native request of the route owner, told of process exits and owner
// cleanup, retired and destroyed. Its handlers are not built yet: every native request it is
// handed is refused with STATUS_DEVICE_NOT_READY, so a caller can never take the seam for a
// working coordinator.

#include <cstdint>
#include <memory>

#include "driver/native_records.hpp"
#include "platform/kernel_model.hpp"

namespace quorvan::driver {

// What a handler answers when it does not keep the request pending.
struct Answer {
  std::uint32_t status = 0;
  std::uint32_t information = 0;
};

class RouteCoordinator {
 public:
  // G2CCreate.
  static std::unique_ptr<RouteCoordinator> create(const Id16& driver_instance,
                                                  std::uint32_t boot_id);
  // G2CDeviceControl: functions 0x840 to 0x84E and 0x850 to 0x854 of the route owner.
  Answer device_control(platform::kernel::Request& request, platform::kernel::ProcessId owner,
                        platform::kernel::FileId owner_file);
  // G2CProcessExit: fences the coordinator's owner when it is that process.
  void process_exit(platform::kernel::ProcessId pid);
  // G2CCleanup.
  void cleanup(platform::kernel::FileId file);
  // G2CSequenceFloor.
  std::uint64_t sequence_floor() const { return sequence_floor_; }
  bool owner_fenced() const { return owner_fenced_; }
  // The driver instance and boot this coordinator was made for.
  const Id16& driver_instance() const { return driver_instance_; }
  std::uint32_t boot_id() const { return boot_id_; }

 private:
  RouteCoordinator(const Id16& driver_instance, std::uint32_t boot_id)
      : driver_instance_(driver_instance), boot_id_(boot_id) {}
  Id16 driver_instance_;
  std::uint32_t boot_id_;
  std::uint64_t sequence_floor_ = 0;
  bool owner_fenced_ = false;
};

// G2CLingeringCount: retired and parked coordinators still held (none while retirement
// destroys at once).
std::uint32_t lingering_coordinators();

}  // namespace quorvan::driver
