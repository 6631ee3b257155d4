#pragma once

// The route coordinator as the driver's frame sees it: made at load and after every owner
// cleanup, handed every native request of the route owner, told of process exits and owner
// cleanup, retired and destroyed.
//
// The coordinator itself holds the owner's fields (its process, file and lease, the service
// identity, the enrolled application and descriptor, whether it stopped or drained) and the
// table lock, and composes the parts that do the work. Each part keeps its own state and at
// most one way to wait:
//   entry       (CoordinatorEntry)   checks and decodes a request in the caller's thread;
//   work queue  (CoordinatorWorkQueue) queues it to the system work queue, runs and completes
//                                     it there;
//   requests    (RequestTable)       the queued requests; waits for one to end;
//   serving     (CoordinatorService) answers a request, the read-only ones through
//               (CoordinatorQueries);
//   enrolment   (CoordinatorEnrolment) binds the owner, once;
//   owner drain (OwnerDrain)         the owner's fast stop and its drain in steps;
//   session     (CoordinatorSession) the filtering session, callouts and service filters;
//   stream guard (StreamGuard)       the stream callouts, their objects and slots;
//   classify    (CoordinatorClassify) the callouts' decisions, the endpoint journal and the
//                                     redirect nonce ring;
//   closure     (EndpointClosure)    what counts as a closed endpoint, and the journal sweep;
//   listeners   (ListenerClaims)     listener claims and their slots, and the targets;
//   publication (ScopePublication)   a scope's publish, and its game filters' removal;
//   grant       (ScopeGrant)         the published grant's refresh and the scope's status;
//   leases      (CoordinatorLeases)  flow slots and stream leases; waits for a slot or lease
//                                     to end;
//   lease requests (LeaseRequests)   the service's redemptions, renewals and refreshes;
//   fences      (ScopeFences)        each scope's first fence and where its drain stands; waits
//                                     for a note to change;
//   retirement  (ScopeRetirement)    a closed scope's drain on its own thread; waits between
//                                     passes;
//   expiry      (CoordinatorExpiry)  the 100 ms expiry pass on its thread; waits for the period.
// The parts' tables share the coordinator's table lock, since several steps look at two of them
// at once (a scope's retirement frees its listener slot with its fence note, the journal sweep
// frees a record only while no lease or listener names its endpoint); the nonce ring and the
// expiry thread have locks of their own. Publication, refresh and retirement go through the
// enrolment's UDP module and the driver's admission coordinator, whose requests the coordinator
// routes to them.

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
#include "coordinator_closure.hpp"
#include "coordinator_enrolment.hpp"
#include "coordinator_entry.hpp"
#include "coordinator_expiry.hpp"
#include "coordinator_fences.hpp"
#include "coordinator_filters.hpp"
#include "coordinator_grant.hpp"
#include "coordinator_journal.hpp"
#include "coordinator_lease_requests.hpp"
#include "coordinator_leases.hpp"
#include "coordinator_listeners.hpp"
#include "coordinator_nonces.hpp"
#include "coordinator_owner_drain.hpp"
#include "coordinator_publish.hpp"
#include "coordinator_queries.hpp"
#include "coordinator_requests.hpp"
#include "coordinator_retirement.hpp"
#include "coordinator_service.hpp"
#include "coordinator_session.hpp"
#include "coordinator_stream_guard.hpp"
#include "coordinator_work_queue.hpp"
#include "diagnostics_ring.hpp"
#include "driver/native_records.hpp"
#include "platform/model/filter_engine.hpp"
#include "platform/model/kernel_model.hpp"
#include "route_store.hpp"
#include "service_identity.hpp"

namespace quorvan::driver {

class AdmissionCoordinator;
class CoordinatorReaper;
class UdpModule;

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
  // Makes a coordinator at passive level: none without a kernel, remove lock, registry or boot
  // witness.
  static std::unique_ptr<RouteCoordinator> create(const CoordinatorSetup& setup);
  // Stops the owner, waits for every queued request and detaches from the admission side.
  ~RouteCoordinator();
  RouteCoordinator(const RouteCoordinator&) = delete;
  RouteCoordinator& operator=(const RouteCoordinator&) = delete;

  // Takes one request of the route owner (functions 0x840 to 0x84E and 0x850 to 0x854): the
  // UDP module's are answered at once, the rest checked and queued (STATUS_PENDING) or refused.
  Answer device_control(platform::kernel::Request& request, platform::kernel::ProcessId owner,
                        platform::kernel::FileId owner_file) {
    return entry_.device_control(request, owner, owner_file);
  }
  // Told of a process exit: fences the owner when it is the owner's process.
  void process_exit(platform::kernel::ProcessId pid);
  // Told of a file's cleanup: stops the owner when the file is its own (or none is bound).
  void cleanup(platform::kernel::FileId file);
  // The owner's fast stop: refuses new work, stops expiry and retirement, fences the admission
  // side and the UDP module, closes the filtering session and stops the store.
  void stop();
  // One step of draining a coordinator whose owner is gone: 0 once drained (and from then on),
  // G2C_OWNER_PENDING while flows or stream leases live, or, for the first 30 s, while the engine
  // keeps one of its callouts registered.
  std::uint32_t owner_drain() { return drain_.owner_drain(); }
  // Whether the owner's drain ended.
  bool drained() const;
  // A callout the engine would not unregister yet: the engine may still call the coordinator.
  bool registration_parked() const { return filtering_.registration_parked(); }
  // Asks the engine again to unregister the callouts it kept: true once none is registered.
  bool parked_retry() { return filtering_.parked_retry(); }
  // The management session is still open.
  bool management_open() const { return filtering_.management_open(); }
  // The floor a later owner's sequences start above: the store's highest generation or the
  // listener generation, whichever is higher.
  std::uint64_t sequence_floor() const;
  // Whether the owner was fenced (stopped, exited or lost the filtering engine).
  bool owner_fenced() const { return stopped_.load(); }
  // Whether enrolment bound a route service process.
  bool enrolled() const;
  // Whether the coordinator's route store was degraded or stopped.
  bool store_degraded() const { return store_->stopped(); }
  // The coordinator's route store.
  RouteStore& store() { return *store_; }
  // The driver instance and boot this coordinator was made for.
  const Id16& driver_instance() const { return setup_.driver_instance; }
  std::uint32_t boot_id() const { return setup_.boot_id; }
  // The service identity enrolment made (zero before).
  const Id16& service_identity() const { return service_; }
  // Requests queued or running.
  std::uint32_t works_in_flight() const { return requests_.in_flight(); }
  // The first fence reason noted for a scope (0: none), and for the whole owner with scope 0.
  std::uint32_t fence_reason(std::uint64_t scope) const { return fences_.reason(scope); }
  // The bindings of the service's own filters of a family, as enrollment installed them.
  std::vector<FilterBinding> service_bindings(std::uint32_t family) const {
    return filtering_.service_bindings(family);
  }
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
  friend class CoordinatorEntry;
  friend class CoordinatorWorkQueue;
  friend class CoordinatorQueries;
  friend class CoordinatorService;
  friend class CoordinatorSession;
  friend class StreamGuard;
  friend class EndpointClosure;
  friend class CoordinatorEnrolment;
  friend class OwnerDrain;
  friend class CoordinatorExpiry;
  friend class ListenerClaims;
  friend class ScopePublication;
  friend class ScopeGrant;
  friend class CoordinatorFlowSlots;
  friend class CoordinatorStreamLeases;
  friend class LeaseRequests;
  friend class ScopeRetirement;
  explicit RouteCoordinator(const CoordinatorSetup& setup);

  // G2_OK while the caller is the enrolled, live owner and its lease holds.
  std::uint32_t gc_owner(platform::kernel::ProcessId process, platform::kernel::FileId file) const;
  // The owner lease alone, for the UDP module while enrolment still runs.
  bool gc_owner_lease(platform::kernel::ProcessId process, platform::kernel::FileId file) const;
  // The status a refused request completes with: DEVICE_REMOVED once the owner or store
  // stopped (but for the service binding), otherwise `status`.
  std::uint32_t gc_request_status(std::uint32_t function, std::uint32_t status) const;

  // ---- What the parts share ----
  // One step of the endpoint's journal record (see EndpointJournal::record).
  std::uint32_t gc_endpoint_record(std::uint64_t endpoint, std::uint32_t stage);
  // Fences a scope at once: the selection's route, the datagram side and the store's rows and
  // grant go, and the first fence is noted with `reason`.
  void gc_close_scope(std::uint64_t scope, std::uint32_t reason);
  // Notes and reports a scope's (or with scope 0 the owner's) first fence.
  void gc_note_fence(std::uint64_t scope, std::uint32_t status, std::uint32_t reason);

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
  // The listener claims and their slots, a scope's publication, and its grant.
  ListenerClaims listeners_{*this};
  ScopePublication publication_{*this};
  ScopeGrant grant_{*this};
  CoordinatorClassify classify_{*this, lock_};
  CoordinatorLeases leases_{*this};
  LeaseRequests lease_requests_{*this};
  ScopeFences fences_{lock_};
  // Closing scopes drain on their own retirement threads.
  ScopeRetirement retirement_{*this, lock_};
  std::unique_ptr<DiagnosticsRing> ring_;
  // A request's way in: the entry, the work queue, serving and the read-only queries.
  CoordinatorEntry entry_{*this};
  CoordinatorWorkQueue work_{*this};
  CoordinatorService serving_{*this};
  CoordinatorQueries queries_{*this};
  // The filtering session, and the stream guard's objects in it.
  CoordinatorSession filtering_{*this};
  StreamGuard stream_guard_{*this};
  // What counts as a closed endpoint, and the journal sweep.
  EndpointClosure closure_{*this};
  CoordinatorEnrolment enrolment_{*this};
  OwnerDrain drain_{*this};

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
