#pragma once

// The route coordinator as the driver's frame sees it: made at load and after every owner
// cleanup, handed every native request of the route owner, told of process exits and owner
// cleanup, retired and destroyed.
//
// Its request entry checks sizes, codes and records in the caller's thread, queues accepted
// requests to the system work queue (at most 64 in flight, one per request id) and completes
// them from there. Enrollment binds the coordinator to one route service process and installs
// its callouts and the service's own filters in a dynamic filtering session; the handshake, the
// boot clock and boot identity queries and readiness are answered. The coordinator owns its route
// store: requests that name a receipt or a published scope are refused at entry unless the store
// holds it. The handlers of scopes, publication, redemption, leases, diagnostics and admission
// control and the UDP module are not built: their requests complete with
// STATUS_DEVICE_NOT_READY, so a caller can never take them for working ones.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "coordinator_filters.hpp"
#include "driver/native_records.hpp"
#include "platform/filter_engine.hpp"
#include "platform/kernel_model.hpp"
#include "route_store.hpp"
#include "service_identity.hpp"

namespace quorvan::driver {

// What a handler answers when it does not keep the request pending (STATUS_PENDING: the
// coordinator now owns the request and completes it, releasing the remove-lock reference).
struct Answer {
  std::uint32_t status = 0;
  std::uint32_t information = 0;
};

// What G2CCreate is given.
struct CoordinatorSetup {
  platform::kernel::Kernel* kernel = nullptr;
  platform::kernel::RemoveLock* remove_lock = nullptr;
  ServiceIdentityRegistry* registry = nullptr;
  Id16 driver_instance{};
  std::uint32_t boot_id = 0;
  const Id16* boot_identity = nullptr;  // read at load, after the coordinator is made
  // The route service's per-service SID ("S-1-5-80-…"), which its descriptor must carry.
  std::string route_service_sid;
};

inline constexpr std::size_t GC_WORKS = 64;

// The stream namespace: its own provider and sublayer, and one callout and one unconditional
// filter per stream slot (game and service, per family the owner serves).
inline constexpr filtering::Guid G2S_PROVIDER_INIT{
    0xa7e4a001, 0xbfc9, 0x5004, {0xa4, 0x70, 0x31, 0x6d, 0xc4, 0x9e, 0x11, 0x04}};
inline constexpr filtering::Guid G2S_SUBLAYER_INIT{
    0xa7e4a002, 0xbfc9, 0x5004, {0xa4, 0x70, 0x31, 0x6d, 0xc4, 0x9e, 0x11, 0x04}};
inline constexpr std::uint32_t G2S_GAME = 1;
inline constexpr std::uint32_t G2S_SERVICE = 2;
inline constexpr std::uint16_t kStreamSublayerWeight = 0x7001;
filtering::Guid gs_key(std::uint32_t role, std::uint32_t family, KeyKind kind);
inline constexpr std::uint16_t kCoordinatorSublayerWeight = 0x7000;

// gc_service_sd: the 68-byte descriptor with one allow entry for the route service's SID.
bool gc_service_sd(ByteView descriptor, const std::string& route_service_sid);

class RouteCoordinator {
 public:
  // G2CCreate: none without a kernel, remove lock or registry.
  static std::unique_ptr<RouteCoordinator> create(const CoordinatorSetup& setup);
  // G2CDestroy: stops the owner, waits for every queued request and frees.
  ~RouteCoordinator();
  RouteCoordinator(const RouteCoordinator&) = delete;
  RouteCoordinator& operator=(const RouteCoordinator&) = delete;

  // G2CDeviceControl: functions 0x840 to 0x84E and 0x850 to 0x854 of the route owner.
  Answer device_control(platform::kernel::Request& request, platform::kernel::ProcessId owner,
                        platform::kernel::FileId owner_file);
  // G2CProcessExit: fences the coordinator's owner when it is that process.
  void process_exit(platform::kernel::ProcessId pid);
  // G2CCleanup: stops the owner when the file is its own (or none is bound).
  void cleanup(platform::kernel::FileId file);
  // G2CSequenceFloor.
  std::uint64_t sequence_floor() const { return 0; }
  bool owner_fenced() const { return stopped_.load(); }
  bool enrolled() const;
  // Whether the coordinator's route store was degraded or stopped.
  bool store_degraded() const { return store_->stopped(); }
  RouteStore& store() { return *store_; }
  // The driver instance and boot this coordinator was made for.
  const Id16& driver_instance() const { return setup_.driver_instance; }
  std::uint32_t boot_id() const { return setup_.boot_id; }
  const Id16& service_identity() const { return service_; }
  // Requests queued or running.
  std::uint32_t works_in_flight() const;

 private:
  explicit RouteCoordinator(const CoordinatorSetup& setup);

  struct Work {
    bool used = false;
    std::uint64_t generation = 0;
    std::uint64_t request_id = 0;
    std::uint64_t scope = 0;
    std::uint32_t function = 0;
    std::uint32_t output = 0;
    platform::kernel::ProcessId process = 0;
    platform::kernel::FileId file = 0;
    std::shared_ptr<platform::kernel::Request> irp;
    Bytes data;
    std::atomic<std::uint32_t> claim{0};  // 0 queued, 1 worker, 2 cancel
    std::atomic<bool> cancelled{false};
  };
  struct Parsed {
    std::uint64_t scope = 0;
    std::uint64_t request_id = 0;
  };

  std::optional<Parsed> gc_request(std::uint32_t function, ByteView record) const;
  void gc_worker(std::size_t slot);
  void gc_cancel(std::size_t slot);
  void finish(std::size_t slot, std::uint32_t status, const Bytes& reply);
  std::uint32_t gc_owner(platform::kernel::ProcessId process, platform::kernel::FileId file) const;
  std::uint32_t gc_enroll(const Esb1& request, platform::kernel::ProcessId process,
                          platform::kernel::FileId file);
  std::uint32_t gc_register();
  void gc_unregister();
  void gc_owner_fast();
  bool namespace_inventory() const;
  void gc_bfe_changed();
  std::uint32_t gs_register_management();
  bool gs_inventory() const;
  std::uint32_t gs_notify(filtering::NotifyType type, const filtering::Filter& filter);
  struct StreamSlot {
    std::uint32_t role = 0;
    std::uint32_t family = 0;
  };
  std::vector<StreamSlot> stream_slots() const;
  std::uint32_t gc_readiness(const ChallengeRecord& query, Bytes& reply) const;
  std::uint32_t gc_request_status(std::uint32_t function, std::uint32_t status) const;
  std::uint32_t boot_query(const ChallengeRecord& query, Bytes& reply) const;
  std::uint32_t boot_epoch(const ChallengeRecord& query, Bytes& reply) const;

  CoordinatorSetup setup_;
  platform::kernel::Kernel& kernel_;
  filtering::FilterEngine& engine_;
  std::unique_ptr<RouteStore> store_;

  // Coordinator lock: work table and owner fields.
  mutable std::mutex lock_;
  std::condition_variable work_done_;
  std::array<Work, GC_WORKS> works_{};
  std::uint64_t work_generation_ = 0;
  std::uint32_t in_flight_ = 0;

  std::atomic<bool> enrolling_{false};
  std::atomic<bool> stopped_{false};
  bool enrolled_ = false;
  bool fast_done_ = false;
  std::optional<OwnerLease> lease_;
  platform::kernel::ProcessId owner_process_ = 0;
  platform::kernel::FileId owner_file_ = 0;
  std::uint32_t family_ = 0;
  Bytes app_;
  Bytes sd_;
  Bytes32 condition_digest_{};
  Id16 service_{};
  std::array<std::uint8_t, 4096> nonces_{};

  // Filtering registration, under the writer lock.
  mutable platform::kernel::PushLock writer_;
  std::optional<filtering::SessionId> session_;
  std::vector<filtering::Guid> registered_callouts_;
  std::unique_ptr<CoordinatorFilters> filters_;
  std::vector<std::size_t> service_entries_;
  std::vector<FilterLoss> losses_;
  std::array<std::uint32_t, 4> stream_callout_{};
  std::array<bool, 4> stream_installed_{};
  std::array<std::uint64_t, 4> stream_filter_{};
  std::optional<std::uint64_t> bfe_subscription_;
  std::atomic<bool> management_live_{false};
  std::atomic<bool> management_dead_{false};
};

// G2CLingeringCount: retired and parked coordinators still held (none while retirement
// destroys at once).
std::uint32_t lingering_coordinators();

}  // namespace quorvan::driver
