#pragma once

// The UDP module as the route coordinator drives it: one module per enrolment, with its own
// filtering namespace and a table of 64 scope slots. The coordinator publishes each routing
// scope to it, checks it at every grant refresh, fences it when the scope closes or publication
// fails, and retires it until the scope's datagram filters are gone and nothing of the scope is
// held.
//
// A routed game's UDP socket is taken over when its connect is authorized: the socket and its
// flow are recorded and the flow gets a context at the datagram layer. Every outbound datagram
// of such a flow is absorbed into the scope's capture queue; the route service reads it (0x849),
// may bind the socket to one of the scope's route targets (0x850), and injects the reply
// (0x84A), which the datagram callout lets through to the game's socket only as the answer to
// the exact binding its read left behind. One worker thread carries out the service's requests
// and reaps what expired; it is joined when the module goes.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "driver/native_records.hpp"
#include "diagnostics_ring.hpp"
#include "driver/udp_records.hpp"
#include "platform/kernel_model.hpp"
#include "udp_declines.hpp"
#include "udp_filters.hpp"
#include "udp_module_events.hpp"
#include "udp_tuple.hpp"

namespace quorvan::driver {

class RouteStore;
struct StoreRead;

// g2u_normalize: a dual-stack socket's IPv4-mapped tuple becomes IPv4; false when it mixes forms.
bool g2u_normalize(UdpTuple& tuple, std::uint32_t family);
// The UDP checksum (RFC 768; RFC 8200 for IPv6) of a datagram from `source` to `destination`,
// its 8-byte header (checksum field zero) and payload included; 0 is sent as 0xFFFF.
std::uint16_t gu_udp_checksum(std::uint32_t family, const Address& source,
                              const Address& destination, ByteView datagram);

inline constexpr std::size_t kUdpScopes = 64;

// G2U_DRAIN_STATE.
struct UdpDrainState {
  std::uint64_t endpoint = 0;
  std::uint32_t endpoints = 0;
  std::uint32_t flows = 0;
  std::uint32_t io = 0;
};

struct UdpModuleSetup {
  filtering::FilterEngine* engine = nullptr;
  RouteStore* store = nullptr;
  // G2SBCheckOwner on the enrolment's owner lease.
  std::function<bool()> owner_holds;
  std::function<std::uint64_t()> now_ms;
  // The kernel's delay: the pause between two tries of a release the engine refused.
  std::function<void(std::uint32_t ms)> delay_ms;
  std::uint64_t owner_process = 0;
  std::uint64_t owner_file = 0;
  Id16 driver{};
  Id16 service{};
  std::uint32_t family = 0;  // 0 both, 4 or 6
  // Released when a request the module kept pending completes.
  platform::kernel::RemoveLock* remove_lock = nullptr;
  // The coordinator's diagnostics ring (none: nothing is recorded).
  DiagnosticsRing* diagnostics = nullptr;
};

class UdpModule {
 public:
  // G2UCreate: none for a family other than 0, 4 or 6, a missing argument, while another module
  // is active, or when its namespace cannot be registered.
  static std::unique_ptr<UdpModule> create(const UdpModuleSetup& setup);
  // G2UDestroy.
  ~UdpModule();
  UdpModule(const UdpModule&) = delete;
  UdpModule& operator=(const UdpModule&) = delete;

  // G2UPublish: G2_OK, G2_NOT_VERIFIED, G2_LIMIT or G2_CONFLICT.
  std::uint32_t publish(std::uint64_t scope);
  // G2UStatus: G2_OK or G2_NOT_VERIFIED.
  std::uint32_t status(std::uint64_t scope);
  // G2UFence: scope 0 fences everything.
  void fence(std::uint64_t scope);
  // G2URetire: G2_OK, G2B_DRAIN_PENDING or G2_NOT_VERIFIED.
  std::uint32_t retire(std::uint64_t scope);
  // G2UDrainState: all zero for an unknown scope.
  UdpDrainState drain_state(std::uint64_t scope) const;
  // G2UAdmission, the admission coordinator's answer for a UDP connect of `scope`:
  // G2U_ADMISSION_DECLINED while the module left that connect direct (a live decline record of
  // the scope, endpoint and tuple, or the scope's decline backoff), G2_OK when an associated,
  // open flow of the routed scope is exactly this connect and its socket is open, else
  // G2_NOT_VERIFIED.
  std::uint32_t admission(std::uint64_t scope, const filtering::ClassifyValues& values);
  // G2UManagementLost.
  void management_lost() { management_dead_.store(true); }
  // G2URequest (0x849 read, 0x84A inject, 0x850 select): STATUS_PENDING when the module took
  // the request (its worker completes it and releases the remove lock), else the refusal.
  std::uint32_t request(platform::kernel::Request& request, std::uint64_t process,
                        std::uint64_t file);

  const UdpNamespace& names() const { return names_; }
  // The scope's filter ids: auth and release of the scope family, then of IPv6 on a module of
  // both families for an IPv4 scope (0 where none was added).
  std::array<std::uint64_t, 4> scope_filters(std::uint64_t scope) const;
  bool fenced(std::uint64_t scope) const;

 private:
  explicit UdpModule(const UdpModuleSetup& setup);

  struct EndpointRecord {
    std::uint64_t key = 0;  // the transport endpoint handle; 0 free
    std::uint64_t sequence = 0;
    bool closed = false;
    bool bound = false;
    std::uint32_t target = 0;
    std::uint32_t family = 0;
  };
  struct Scope {
    bool used = false;
    bool published = false;
    bool fenced = false;
    bool filters_removed = false;
    bool retired = false;
    std::uint32_t publishing = 0;
    std::uint64_t id = 0;
    std::uint32_t family = 0;
    std::array<std::uint64_t, 4> filter{};
    Bytes app;  // the policy copy's application id blob and user descriptor
    Bytes sd;
    std::uint64_t policy = 0;
    std::array<EndpointRecord, 64> endpoints{};
    std::uint32_t flow_count = 0;
    std::uint32_t queued = 0;
    std::uint64_t queued_bytes = 0;
    bool capture_busy = false;
    std::uint32_t pending_reads = 0;
    std::uint32_t pending_requests = 0;
    std::uint64_t decline_backoff_until = 0;
  };
  struct FlowRecord {
    bool used = false;
    std::uint32_t state = 0;  // 1 associating, 2 associated, 3 ended
    bool closed = false;
    std::uint32_t references = 0;
    std::uint64_t flow = 0;
    std::uint64_t context = 0;
    std::uint64_t endpoint = 0;
    std::uint64_t endpoint_sequence = 0;
    std::size_t scope = 0;  // slot index
    UdpTuple tuple;
  };
  // A capture entry (state 1 filling, 2 ready, 3 being read, 5 dead) or a reply slot holding a
  // return binding (state 4).
  struct Entry {
    bool used = false;
    std::uint32_t state = 0;
    std::uint32_t references = 0;
    bool counted = false;
    std::size_t scope = 0;
    std::size_t flow = 0;
    std::uint64_t deadline = 0;
    std::uint64_t flow_context = 0;
    UdpHeader header;
    Bytes payload;
  };
  struct RequestRecord {
    bool used = false;
    std::uint32_t state = 0;  // 1 new, 2 injection in flight, 3 injecting, 4 completing
    std::uint32_t function = 0;
    std::uint32_t output_length = 0;
    std::size_t scope = 0;
    std::optional<std::size_t> entry;
    std::uint64_t request = 0;
    std::uint64_t sequence = 0;  // also the injection context
    std::uint32_t answer = 0;
    bool no_binding = false;
    bool observed = false;
    bool accepted = false;
    std::uint32_t checking = 0;
    bool cancelled = false;
    bool injection_done = false;
    std::uint32_t injection_status = 0;
    UdpHeader selected;
    Bytes input;
    std::shared_ptr<platform::kernel::Request> packet;
  };
  struct Finished {
    std::shared_ptr<platform::kernel::Request> packet;
    std::uint32_t status = 0;
    Bytes reply;
  };

  std::uint32_t scope_family(const Scope& s) const { return s.family != 0 ? s.family : family_; }
  Scope* find(std::uint64_t scope);
  const Scope* find(std::uint64_t scope) const;
  // gu_inventory for roles 2, 1 and 3 of a scope.
  bool inventory(std::uint64_t scope) const;
  bool scope_notify(filtering::NotifyType type, const filtering::Filter& filter);
  std::uint32_t publish_slot(std::uint64_t scope);

  // ---- Datagrams (the classify callouts, flows, capture, requests and injection) ----
  filtering::CalloutDecision gu_classify(const filtering::ClassifyValues& values,
                                         const filtering::Filter& filter);
  filtering::CalloutDecision gu_classify_connect(const filtering::ClassifyValues& values,
                                                 std::size_t slot, std::uint32_t family,
                                                 std::uint64_t filter_id);
  // What a connect's decision noted for its diagnostic event: the decision code, whether
  // admission is told the connect was declined, and the tuple when it could be read.
  struct ConnectNote {
    std::uint32_t code = 0;
    bool decline = false;
    std::optional<UdpTuple> tuple;
  };
  // A connect's decision: what any filter may see first (blocked, not public, no write right,
  // malformed), then, for a well-formed connect, the scope's own checks and its flow.
  filtering::CalloutDecision gu_connect_decision(const filtering::ClassifyValues& values,
                                                 std::size_t slot, std::uint32_t family,
                                                 ConnectNote& note);
  filtering::CalloutDecision gu_connect_in_scope(const filtering::ClassifyValues& values,
                                                 std::size_t slot, std::uint32_t family,
                                                 ConnectNote& note);
  // The connect's decision as a diagnostic event, and its decline when admission must hear it.
  void gu_connect_record(const filtering::ClassifyValues& values, std::size_t slot,
                         std::uint32_t family, std::uint64_t filter_id,
                         const filtering::CalloutDecision& decision, const ConnectNote& note);
  filtering::CalloutDecision gu_classify_datagram(const filtering::ClassifyValues& values,
                                                  std::uint32_t family);
  void gu_release(const filtering::ClassifyValues& values, std::size_t slot);
  void gu_delete(filtering::Layer layer, std::uint32_t callout, std::uint64_t context);
  bool gu_associate(std::size_t slot, const UdpTuple& tuple, std::uint64_t endpoint,
                    std::uint64_t flow, bool create, std::size_t& out, std::uint32_t& reason);
  // The scope's record of a socket's endpoint, taken from a free one when `create` allows;
  // none when absent or no record is free. Under lock_.
  EndpointRecord* gu_endpoint_locked(Scope& scope, std::uint64_t endpoint,
                                     std::uint32_t socket_family, bool create);
  // A free flow slot made the flow's, its context numbered: flows_.size() when none is free.
  // Under lock_.
  std::size_t gu_take_flow_locked(std::size_t slot, const UdpTuple& tuple, std::uint64_t flow,
                                  const EndpointRecord& record);
  std::uint32_t gu_decline(std::size_t slot, std::uint64_t endpoint, std::uint64_t flow,
                           const UdpTuple& tuple);
  // gu_deadline: 0 with the deadline and the policy the header is stamped and checked with.
  std::uint32_t gu_deadline(std::size_t slot, std::uint64_t& deadline,
                            UdpScopePolicy* policy = nullptr);
  bool gu_unrouted(std::size_t slot) const;
  void gu_capture(std::size_t flow, const UdpTuple& tuple, ByteView datagram,
                  const UdpScopePolicy& policy, std::uint64_t deadline);
  void gu_bind_target(const Scope& scope, UdpHeader& header, const UdpScopePolicy& policy) const;
  bool gu_receive_check(std::uint64_t context, std::uint64_t flow_context, const UdpTuple& tuple,
                        const filtering::ClassifyValues& values);
  bool binding_holds(const RequestRecord& r, const UdpHeader& header, bool selection) const;
  void worker();
  // The return binding a select or inject answers: a captured entry of the scope awaiting its
  // reply, unchanged, unexpired and on a live flow. Under lock_.
  std::optional<std::size_t> reply_entry_locked(std::size_t slot, std::uint32_t function,
                                                const UdpHeader& header) const;
  // The request's cancel marks it cancelled for the worker, however early the cancel came.
  void arm_cancel(platform::kernel::Request& request, std::size_t index, std::uint64_t sequence);
  void gu_process(std::size_t index);
  // A read takes the scope's oldest ready datagram (reads never wait); a select binds the
  // socket behind a return binding to one route target. Each gives the completion status and
  // fills the reply.
  std::uint32_t gu_process_read(std::size_t index, std::size_t slot, const UdpScopePolicy& policy,
                                Bytes& reply);
  std::uint32_t gu_process_select(std::size_t index, std::size_t slot, std::uint64_t deadline,
                                  const UdpScopePolicy& policy, Bytes& reply);
  void gu_process_inject(std::size_t index);
  std::optional<Finished> gu_finish(std::size_t index, std::uint32_t status, Bytes reply);
  // A finished read gives up its captured datagram and, when answered with it, leaves its
  // return binding in a reply slot (or says none was free). Under lock_.
  void gu_read_finished_locked(RequestRecord& r, std::size_t slot, std::uint32_t status,
                               Bytes& reply);
  std::uint32_t gu_send(std::size_t index, const UdpRecord& record);
  void gu_injected(std::size_t index, std::uint64_t sequence, std::uint32_t status);
  void reap();
  // The entries in [first, last) that nothing holds any more and that are dead, expired, fenced
  // or of a closed flow are freed (under lock_).
  void reap_entries(std::uint64_t now, std::size_t first, std::size_t last);
  // The flow detachment of teardown: waits (reporting a 30 s stall) until no flow is left and,
  // for at most 30 s, until every endpoint is closed.
  void gu_detach_flows();
  // Wakes the worker for a pass (never with the module lock held).
  void signal();
  void complete(Finished finished);

  UdpModuleSetup setup_;
  filtering::FilterEngine& engine_;
  const std::uint32_t family_;
  UdpNamespace names_;
  platform::kernel::PushLock writer_;
  mutable std::mutex lock_;
  std::array<Scope, kUdpScopes> scopes_{};
  std::atomic<bool> fenced_{false};
  std::atomic<bool> management_dead_{false};
  bool active_ = false;

  std::vector<FlowRecord> flows_;
  std::vector<Entry> entries_;
  UdpModuleEvents events_;
  std::array<RequestRecord, 192> requests_{};
  UdpDeclines declines_;
  std::uint64_t endpoint_sequence_ = 0;
  std::uint64_t flow_sequence_ = 0;
  std::uint64_t capture_sequence_ = 0;
  std::uint64_t request_sequence_ = 0;
  // The network layer's injection handles: the first for IPv4 (IPv6 on an IPv6 module), the
  // second for IPv6 on a module serving both families.
  std::array<std::uint64_t, 2> injection_handles_{};
  std::uint64_t injection_handle(std::uint32_t family) const {
    return family_ == 0 && family == 6 ? injection_handles_[1] : injection_handles_[0];
  }
  // Teardown's last wait: each handle destroyed, however long the engine refuses.
  void gu_destroy_injection_handles();
  std::condition_variable wake_;
  // Told by each worker pass, for teardown's wait.
  std::condition_variable detached_;
  bool stopping_ = false;
  bool wake_pending_ = false;
  std::thread worker_;
};

}  // namespace quorvan::driver
