#pragma once

// The route coordinator as the driver's frame sees it: made at load and after every owner
// cleanup, handed every native request of the route owner, told of process exits and owner
// cleanup, retired and destroyed.
//
// Its request entry checks sizes, codes and records in the caller's thread, queues accepted
// requests to the system work queue (at most 64 in flight, one per request id) and completes
// them from there. Enrollment binds the coordinator to one route service process, installs its
// callouts and the service's own filters in a dynamic filtering session and admits the store's
// observer. Its callouts classify the game's and the service's TCP events; the service claims a
// listener for a scope, installs targets, publishes, redeems and renews through the store's read
// gates, and closes scopes; a closed scope drains on its own retirement thread, and an expiry
// thread fences scopes whose grants ran out, closes and settles flows and sweeps the endpoint
// journal. Publication, refresh and retirement go through the enrolment's UDP module and the
// driver's admission coordinator, whose requests the coordinator routes to them.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "coordinator_classify.hpp"
#include "coordinator_expiry.hpp"
#include "coordinator_fences.hpp"
#include "coordinator_filters.hpp"
#include "coordinator_journal.hpp"
#include "coordinator_publish.hpp"
#include "coordinator_nonces.hpp"
#include "coordinator_leases.hpp"
#include "coordinator_requests.hpp"
#include "coordinator_retirement.hpp"
#include "diagnostics_ring.hpp"
#include "driver/native_records.hpp"
#include "platform/filter_engine.hpp"
#include "platform/kernel_model.hpp"
#include "route_store.hpp"
#include "service_identity.hpp"

namespace quorvan::driver {

class AdmissionCoordinator;
class CoordinatorReaper;
class UdpModule;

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
  // G2KBootIdentity: the boot witness proved again at each use, none once it was rewritten,
  // deleted or no longer passes its checks.
  std::function<std::optional<Id16>()> boot_identity;
  // The route service's per-service SID ("S-1-5-80-…"), which its descriptor must carry.
  std::string route_service_sid;
  // The driver's admission coordinator, which outlives every route coordinator.
  AdmissionCoordinator* admission = nullptr;
  // The driver's reaper of earlier owners' coordinators, which outlives every route coordinator.
  CoordinatorReaper* reaper = nullptr;
};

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
  // G2CStop: the owner's fast stop.
  void stop();
  // gc_owner_drain, one step of a coordinator whose owner is gone: 0 once drained (and from
  // then on), G2C_OWNER_PENDING while flows or stream leases live, or, for the first 30 s, while
  // the engine keeps one of its callouts registered.
  std::uint32_t owner_drain();
  bool drained() const;
  // A callout the engine would not unregister yet: the engine may still call the coordinator.
  bool registration_parked() const;
  // gc_parked_retry for this coordinator: true once none of its callouts is registered.
  bool parked_retry();
  // The management session is still open.
  bool management_open() const;
  // G2CSequenceFloor: the store's highest generation or the listener generation.
  std::uint64_t sequence_floor() const;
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
  std::uint32_t works_in_flight() const { return requests_.in_flight(); }
  // The first fence reason noted for a scope (0: none), and for the whole owner with scope 0.
  std::uint32_t fence_reason(std::uint64_t scope) const { return fences_.reason(scope); }
  // The bindings of the service's own filters of a family, as enrollment installed them.
  std::vector<FilterBinding> service_bindings(std::uint32_t family) const;
  // Waits (up to `timeout_ms`) until the scope has a fence noted; its reason, or 0.
  std::uint32_t wait_fence(std::uint64_t scope, std::uint64_t timeout_ms) const {
    return fences_.wait_fence(scope, timeout_ms);
  }
  // The step the scope's drain was last held at (15 once drained).
  std::uint32_t drain_step(std::uint64_t scope) const { return fences_.drain_step(scope); }
  // Waits (up to `timeout_ms`) until the scope's drain reports `step`; the step last reported.
  std::uint32_t wait_drain_step(std::uint64_t scope, std::uint32_t step,
                                std::uint64_t timeout_ms) const {
    return fences_.wait_drain_step(scope, step, timeout_ms);
  }
  // The enrolment's UDP module (none before enrolment or after the owner went).
  const UdpModule* udp() const { return udp_.get(); }
  // The diagnostics ring (none before enrolment); it lasts as long as the coordinator.
  DiagnosticsRing* diagnostics() { return ring_.get(); }
  // Nonces of the redirect ring still ready.
  std::uint32_t nonces_ready() const;
  // What the coordinator's tables hold open now: journal records not closed, used flow slots,
  // stream slots not deleted and engine receipts neither free nor closed. A closed entry is
  // not counted: it waits for the sweep, which frees it once room runs low.
  struct TablesInUse {
    std::size_t open_journal_records = 0, flow_slots = 0, live_stream_slots = 0,
                open_receipts = 0;
  };
  TablesInUse tables_in_use() const;
  // Waits (up to `timeout_ms`) until `count` more expiry passes have ended; false when fewer did.
  bool wait_expiry_passes(std::uint64_t count, std::uint64_t timeout_ms) const {
    return expiry_.wait_passes(count, timeout_ms);
  }

 private:
  friend class CoordinatorClassify;
  friend class CoordinatorExpiry;
  friend class ScopePublication;
  friend class CoordinatorLeases;
  friend class ScopeRetirement;
  explicit RouteCoordinator(const CoordinatorSetup& setup);

  struct Parsed {
    std::uint64_t scope = 0;
    std::uint64_t request_id = 0;
    std::uint32_t grant_ms = 0;
  };

  // The request's buffer sizes against the native bounds: the refusal, or none when they hold.
  std::optional<Answer> gc_check_buffers(platform::kernel::Request& request, std::uint32_t function,
                                         platform::kernel::ProcessId owner,
                                         platform::kernel::FileId owner_file) const;
  // Decodes a worker function's record: its scope, request id and asked grant, or none.
  std::optional<Parsed> gc_request(std::uint32_t function, ByteView record) const;
  // The scope of the live receipt a redemption or a lease record names (0: none).
  std::uint64_t gc_receipt_scope(const Erq1& redeem) const;
  std::uint64_t gc_receipt_scope(const LeaseRecord& lease) const;
  // Whether the scope is published and admitted for this coordinator's identities.
  bool gc_scope_readable(std::uint64_t scope) const;
  // Takes a work slot for an accepted request and queues it to the system work queue.
  Answer gc_queue(platform::kernel::Request& request, std::uint32_t function, const Parsed& parsed,
                  platform::kernel::ProcessId owner, platform::kernel::FileId owner_file);
  // What a worker's request comes to: its result and, for an acknowledged kind (not 0), the
  // acknowledgement's fields; otherwise the reply as it stands.
  struct WorkAnswer {
    std::uint32_t result = 0;
    std::uint32_t kind = 0;
    std::uint64_t ack_object = 0;
    std::uint64_t ack_sequence = 0;
    std::uint32_t granted_ms = 0;
    Bytes reply;
  };
  void gc_worker(std::size_t slot);
  WorkAnswer gc_serve(Work& w);
  WorkAnswer gc_serve_binding(Work& w);
  bool gc_serve_query(Work& w, WorkAnswer& answer);
  void gc_serve_scope(Work& w, WorkAnswer& answer);
  std::uint32_t gc_work_status(const Work& w, WorkAnswer& answer);
  void gc_cancel(std::size_t slot);
  void finish(std::size_t slot, std::uint32_t status, const Bytes& reply);
  std::uint32_t gc_owner(platform::kernel::ProcessId process, platform::kernel::FileId file) const;
  // The owner lease alone (G2SBCheckOwner), for the UDP module while enrolment still runs.
  bool gc_owner_lease(platform::kernel::ProcessId process, platform::kernel::FileId file) const;
  std::uint32_t gc_enroll(const Esb1& request, platform::kernel::ProcessId process,
                          platform::kernel::FileId file);
  bool gc_add_service_filters();
  bool gc_attach_udp(platform::kernel::ProcessId process, platform::kernel::FileId file);
  std::uint32_t gc_register();
  std::uint32_t gc_register_callouts();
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

  // ---- What classify and the other parts share ----
  void gc_flow_forget(std::uint64_t endpoint);
  std::uint32_t gc_endpoint_record(std::uint64_t endpoint, std::uint32_t stage);
  void gc_close_scope(std::uint64_t scope, std::uint32_t reason);
  void gc_note_fence(std::uint64_t scope, std::uint32_t status, std::uint32_t reason);
  // An event of the whole owner (scope 0): its drain's beginning and end.
  void gc_diag_owner(std::uint16_t kind, std::uint32_t status);
  bool gc_endpoint_gone(std::uint64_t endpoint) const;
  void gc_sweep();
  void gc_journal_refund();
  bool gc_journal_used(std::uint64_t endpoint) const;


  // 0x854: the read-only replies (`replied`, the reply written) or G2AControl's answer.
  std::uint32_t gc_admission(const Work& work, Bytes& reply, bool& replied,
                             std::uint64_t& selection, std::uint64_t& authorization,
                             std::uint32_t& remaining);
  CoordinatorSetup setup_;
  platform::kernel::Kernel& kernel_;
  filtering::FilterEngine& engine_;
  std::unique_ptr<RouteStore> store_;
  std::unique_ptr<UdpModule> udp_;

  // The table lock: the owner's fields and every part's table but the nonce ring's.
  mutable std::mutex lock_;
  RequestTable requests_{lock_};

  std::atomic<bool> enrolling_{false};
  std::atomic<bool> stopped_{false};
  bool enrolled_ = false;
  bool fast_done_ = false;
  bool drained_ = false;
  // When the owner's drain began and when its flows were last forced off (interrupt time).
  std::uint64_t drain_started_ms_ = 0;
  std::uint64_t drain_forced_ms_ = 0;
  std::optional<OwnerLease> lease_;
  platform::kernel::ProcessId owner_process_ = 0;
  platform::kernel::FileId owner_file_ = 0;
  std::uint32_t family_ = 0;
  Bytes app_;
  Bytes sd_;
  Bytes32 condition_digest_{};
  Id16 service_{};
  ScopePublication publication_{*this};
  // The callouts' classify, with the endpoint journal and the redirect nonce ring.
  CoordinatorClassify classify_{*this, lock_};
  CoordinatorLeases leases_{*this};
  ScopeFences fences_{lock_};
  // Closing scopes drain on their own retirement threads.
  ScopeRetirement retirement_{*this, lock_};
  std::unique_ptr<DiagnosticsRing> ring_;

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

  // Last, so its thread is joined before anything its passes use goes.
  CoordinatorExpiry expiry_{*this};
};

inline constexpr std::uint32_t kFenceRedirectLimit = 2;
inline constexpr std::uint32_t kFenceTupleCheck = 3;
inline constexpr std::uint32_t kFenceFlowAssociation = 4;
inline constexpr std::uint32_t kFenceGrantExpired = 5;
inline constexpr std::uint32_t kFenceCloseRequest = 6;
inline constexpr std::uint32_t kFencePublishFailed = 9;
inline constexpr std::uint32_t kFenceClosureValues = 10;
inline constexpr std::uint32_t kFenceAfterReceipt = 12;
inline constexpr std::uint32_t kFenceRedirectRefused = 13;
inline constexpr std::uint32_t kFenceClosingFlow = 16;
inline constexpr std::uint32_t kFenceFlowLimit = 17;
inline constexpr std::uint32_t kFenceEntryMismatch = 18;

}  // namespace quorvan::driver
