#pragma once

// The route coordinator as the driver's frame sees it: made at load and after every owner
// cleanup, handed every native request of the route owner, told of process exits and owner
// cleanup, retired and destroyed.
//
// The coordinator itself holds the owner (enrolment, the owner lease, the filtering session and
// its registrations, the owner's stop and drain) and the request entry, which checks sizes,
// codes and records in the caller's thread, queues accepted requests to the system work queue
// and serves them there. The rest is in parts, each with its own state and at most one wait:
//   requests    (RequestTable)       the queued requests; waits for one to end;
//   classify    (CoordinatorClassify) the callouts' decisions, the endpoint journal and the
//                                     redirect nonce ring;
//   publication (ScopePublication)   listener claims, targets, publish, refresh, status;
//   leases      (CoordinatorLeases)  flow slots and stream leases, the service's lease
//                                     requests; waits for a slot or lease to end;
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
#include "coordinator_expiry.hpp"
#include "coordinator_fences.hpp"
#include "coordinator_filters.hpp"
#include "coordinator_journal.hpp"
#include "coordinator_leases.hpp"
#include "coordinator_nonces.hpp"
#include "coordinator_publish.hpp"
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
                        platform::kernel::FileId owner_file);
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
  std::uint32_t owner_drain();
  // Whether the owner's drain ended.
  bool drained() const;
  // A callout the engine would not unregister yet: the engine may still call the coordinator.
  bool registration_parked() const;
  // Asks the engine again to unregister the callouts it kept: true once none is registered.
  bool parked_retry();
  // The management session is still open.
  bool management_open() const;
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

  // What the entry decoded of a request: its scope, request id and the grant it asks.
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
  // Runs a queued request on the system work queue unless its cancel got there first.
  void gc_worker(std::size_t slot);
  // Serves a request: the service binding (enrolment) alone, any other only for the owner.
  WorkAnswer gc_serve(Work& w);
  WorkAnswer gc_serve_binding(Work& w);
  // The requests that query the driver, its boot and the store; false for another function.
  bool gc_serve_query(Work& w, WorkAnswer& answer);
  // The requests on a scope, each answered with an acknowledgement of its kind.
  void gc_serve_scope(Work& w, WorkAnswer& answer);
  // The request's completion status; a success of an acknowledged kind writes its reply.
  std::uint32_t gc_work_status(const Work& w, WorkAnswer& answer);
  // The cancel routine: completes the request cancelled unless its worker has it.
  void gc_cancel(std::size_t slot);
  // Completes the request with its reply and releases its remove-lock reference.
  void finish(std::size_t slot, std::uint32_t status, const Bytes& reply);
  // G2_OK while the caller is the enrolled, live owner and its lease holds.
  std::uint32_t gc_owner(platform::kernel::ProcessId process, platform::kernel::FileId file) const;
  // The owner lease alone, for the UDP module while enrolment still runs.
  bool gc_owner_lease(platform::kernel::ProcessId process, platform::kernel::FileId file) const;
  // Enrolment: binds the coordinator to one route service process and its descriptor, makes
  // the service identity, registers the callouts, adds the service's filters, admits the
  // store's observer, makes the UDP module and starts expiry. Any failure fences the owner.
  std::uint32_t gc_enroll(const Esb1& request, platform::kernel::ProcessId process,
                          platform::kernel::FileId file);
  // The service's own filters of each family, in one transaction.
  bool gc_add_service_filters();
  // The enrolment's UDP module, and the route authority of the admission coordinator.
  bool gc_attach_udp(platform::kernel::ProcessId process, platform::kernel::FileId file);
  // Opens the dynamic filtering session and registers the callouts, the provider, sublayer and
  // management objects; the state of the engine is watched from before the open.
  std::uint32_t gc_register();
  // The coordinator's callouts and the stream callouts; the writer lock is held.
  std::uint32_t gc_register_callouts();
  // Closes the session and unregisters the callouts; those the engine keeps stay parked.
  void gc_unregister();
  // The owner's fast stop, once (see stop()).
  void gc_owner_fast();
  // The coordinator's provider and sublayer are installed as registered.
  bool namespace_inventory() const;
  // The engine's state changed: a live session did not survive it, so the owner is fenced.
  void gc_bfe_changed();
  // The stream guard's provider, sublayer and filters, in the open transaction.
  std::uint32_t gs_register_management();
  // The stream guard's objects are installed exactly as registered.
  bool gs_inventory() const;
  // The stream callouts' filter notifications: a deleted stream filter degrades the store.
  std::uint32_t gs_notify(filtering::NotifyType type, const filtering::Filter& filter);
  // The stream guard's slots: its role and family each.
  struct StreamSlot {
    std::uint32_t role = 0;
    std::uint32_t family = 0;
  };
  std::vector<StreamSlot> stream_slots() const;
  // The binding proof: which of the driver's abilities are ready, while every service filter
  // is installed and exact and the boot is still proved.
  std::uint32_t gc_readiness(const ChallengeRecord& query, Bytes& reply) const;
  // The status a refused request completes with: DEVICE_REMOVED once the owner or store
  // stopped (but for the service binding), otherwise `status`.
  std::uint32_t gc_request_status(std::uint32_t function, std::uint32_t status) const;
  // The boot witness's identity, for the service to check the boot it enrolled in.
  std::uint32_t boot_query(const ChallengeRecord& query, Bytes& reply) const;
  // The binding epoch: the boot the coordinator was made in, while it is still the system's.
  std::uint32_t boot_epoch(const ChallengeRecord& query, Bytes& reply) const;

  // ---- What the parts share ----
  // An endpoint proven closed: its unassociated reservations go, the store fences and closes
  // it, and the listener slots forget it.
  void gc_flow_forget(std::uint64_t endpoint);
  // One step of the endpoint's journal record (see EndpointJournal::record).
  std::uint32_t gc_endpoint_record(std::uint64_t endpoint, std::uint32_t stage);
  // Fences a scope at once: the selection's route, the datagram side and the store's rows and
  // grant go, and the first fence is noted with `reason`.
  void gc_close_scope(std::uint64_t scope, std::uint32_t reason);
  // Notes and reports a scope's (or with scope 0 the owner's) first fence.
  void gc_note_fence(std::uint64_t scope, std::uint32_t status, std::uint32_t reason);
  // An event of the whole owner (scope 0): its drain's beginning and end.
  void gc_diag_owner(std::uint16_t kind, std::uint32_t status);
  // Management no longer finds the endpoint (with a session open).
  bool gc_endpoint_gone(std::uint64_t endpoint) const;
  // The journal sweep, once room runs low: closes idle records management no longer finds,
  // frees closed receipts and inactive bindings whose endpoints are all closed, then refunds
  // journal records nothing names.
  void gc_sweep();
  void gc_journal_refund();
  // A flow slot, stream lease or listener names the endpoint; the table lock is held.
  bool gc_journal_used(std::uint64_t endpoint) const;

  // The admission request: the read-only replies (`replied`, the reply written) or the
  // admission coordinator's answer to its control.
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
