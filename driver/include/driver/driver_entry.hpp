#pragma once

// The driver's frame: load creates the secured exclusive device and every module in a fixed
// order; one dispatch routine admits a single owner process by role and routes its requests;
// the process-notify routine follows process creation and exit; unload takes everything down
// in the reverse order.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/boot_witness_keys.hpp"
#include "driver/native_records.hpp"
#include "platform/model/kernel_model.hpp"

namespace quorvan::driver {

inline constexpr std::string_view kDeviceObjectName = "\\Device\\QuorvanWfpV1Gen2";
inline constexpr std::string_view kDeviceLinkName = "\\DosDevices\\QuorvanWfpV1Gen2";

inline constexpr std::uint32_t STATUS_SHARING_VIOLATION = 0xC0000043;
inline constexpr std::uint32_t STATUS_INVALID_DEVICE_STATE = 0xC0000184;

// Driver-host configuration: the per-service SIDs of the route service and of the recovery
// tool's service, the only callers the device admits.
struct DriverSettings {
  std::string route_service_sid;
  std::string recovery_service_sid;
  // The released route service (kind 1) and recovery tool (kind 2) images: size and SHA-256.
  struct Image {
    std::uint32_t kind = 0;
    std::uint64_t size = 0;
    Bytes32 digest{};
  };
  std::vector<Image> trusted_images;
};

enum class OwnerRole : std::uint32_t { none = 0, route = 1, recovery = 2 };

// One device-routing refusal of the admission coordinator's ring: the step (0x0B06 to 0x0B08),
// the refused function (observed), the caller's role (expected), and a GAI1 header's request id
// and action when the input holds one.
struct RoutingRefusal {
  std::uint32_t step = 0;
  std::uint32_t function = 0;
  std::uint32_t role = 0;
  std::uint64_t request_id = 0;
  std::uint32_t action = 0;
};

class ServiceIdentityRegistry;
class AdmissionCoordinator;
class RouteCoordinator;
class CoordinatorReaper;

class Driver {
 public:
  // DriverEntry: on success `out` holds the loaded driver; otherwise the failing status, with
  // everything made so far undone.
  static std::uint32_t load(platform::kernel::Kernel& kernel, DriverSettings settings,
                            std::unique_ptr<Driver>& out);
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // G2PublicUnload; the destructor runs it when it has not run.
  void unload() { lifecycle_.unload(); }

  const Id16& driver_instance() const { return driver_instance_; }
  const Id16& boot_identity() const { return boot_identity_; }
  // G2KBootIdentity: the boot witness read again now, sound and naming the identity kept at
  // start; none when it was rewritten, deleted or fails its checks.
  std::optional<Id16> proved_boot_identity() const;
  // The current route coordinator (none while it is being replaced).
  const RouteCoordinator* coordinator() const { return coordinator_.get(); }
  RouteCoordinator* coordinator() { return coordinator_.get(); }
  AdmissionCoordinator* admission() { return admission_.get(); }
  // G2CLingeringCount: retired coordinators still draining and parked ones.
  std::uint32_t lingering_coordinators() const;
  // The admission coordinator's device-routing refusals, oldest first.
  std::vector<RoutingRefusal> routing_refusals() const;

 private:
  explicit Driver(platform::kernel::Kernel& kernel);
  struct Step;
  void on_process(const platform::kernel::ProcessEvent& event);
  std::unique_ptr<RouteCoordinator> make_coordinator();

  // The driver's start, undone in reverse on a failure, and its unload.
  class Lifecycle {
   public:
    explicit Lifecycle(Driver& driver) : d_(driver) {}
    std::uint32_t start(DriverSettings settings);
    void undo_start();
    void unload();

   private:
    Driver& d_;
  };

  // The device's requests: create, close, cleanup and device control, the capability query,
  // and the owner's replacement.
  class Requests {
   public:
    explicit Requests(Driver& driver) : d_(driver) {}
    std::uint32_t dispatch(platform::kernel::Request& request);

   private:
    std::uint32_t on_create(platform::kernel::Request& request, Step& deferred);
    std::uint32_t on_close(platform::kernel::Request& request);
    std::uint32_t on_cleanup(platform::kernel::Request& request, Step& deferred);
    std::uint32_t on_device_control(platform::kernel::Request& request, std::uint32_t& information,
                                    Step& deferred);
    std::uint32_t capability_query(platform::kernel::Request& request, std::uint32_t& information);
    void replace_owner(platform::kernel::FileId file);
    void clear_owner();

    Driver& d_;
  };

  // The recovery fence exchange (0x84F from the Recovery owner), run without dispatch_lock_.
  class RecoveryFence {
   public:
    explicit RecoveryFence(Driver& driver) : d_(driver) {}
    std::uint32_t recovery_fence(platform::kernel::Request& request, std::uint32_t& information);

   private:
    // The fence record's step of that exchange: takes the fence, retires the coordinator and
    // removes the admission namespace; STATUS_SUCCESS to go on to the reply.
    std::uint32_t recovery_fence_apply(const RecoveryRecord& r, platform::kernel::FileId file,
                                       platform::kernel::ProcessId pid);
    // The owner conditions every fence step rechecks, under dispatch_lock_.
    bool recovery_owner_holds(platform::kernel::FileId file, platform::kernel::ProcessId pid) const;

    Driver& d_;
  };

  platform::kernel::Kernel& kernel_;
  platform::kernel::RemoveLock remove_lock_;
  platform::kernel::PushLock dispatch_lock_;
  platform::kernel::PushLock lifecycle_lock_;
  std::atomic<std::uint32_t> unloading_{0};
  bool unloaded_ = true;
  bool notify_registered_ = false;
  bool device_created_ = false;
  bool link_created_ = false;
  bool own_reference_ = false;
  std::uint32_t boot_id_ = 0;
  Id16 driver_instance_{};
  Id16 boot_identity_{};
  // The witness key chain, held from start to unload.
  BootWitnessKeys boot_witness_;
  std::unique_ptr<ServiceIdentityRegistry> registry_;
  std::unique_ptr<AdmissionCoordinator> admission_;
  bool admission_started_ = false;
  // Retired and parked coordinators, outliving the current one.
  std::unique_ptr<CoordinatorReaper> reaper_;
  std::unique_ptr<RouteCoordinator> coordinator_;
  std::string route_service_sid_;

  // Owner state, under dispatch_lock_.
  platform::kernel::FileId owner_file_ = 0;
  platform::kernel::ProcessId owner_process_ = 0;
  OwnerRole owner_role_ = OwnerRole::none;
  bool owner_cleaned_ = false;
  platform::kernel::ProcessId last_owner_process_ = 0;
  // The recovery fence, under dispatch_lock_ (and the exchange under lifecycle_lock_ too).
  bool fenced_ = false;
  Id16 recovery_session_{};
  bool status_seen_ = false;       // an EFS2 was answered on the current owner handle
  std::uint64_t status_floor_ = 0;
  std::uint64_t sequence_floor_ = 0;  // never decreases
  std::uint64_t request_floor_ = 0;   // reset at every successful open
  std::optional<RecoveryRecord> fence_record_;
  bool coordinator_retired_ = false;
  bool coordinator_idle_ = false;
  bool removal_started_ = false;
  bool removal_done_ = false;
  Lifecycle lifecycle_{*this};
  Requests requests_{*this};
  RecoveryFence fence_{*this};
};

}  // namespace quorvan::driver
