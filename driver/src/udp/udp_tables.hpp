#pragma once

// The UDP module's tables: its scope slots, flows, capture entries and requests, with the one
// lock every change to them takes and the worker's wake. The module's parts (publication,
// ending, flows, connects, capture, requests, injection, reaping) each reach them through this
// one owner; the engine is called outside the lock, with a reference held on the record.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "diagnostics_ring.hpp"
#include "driver/native_records.hpp"
#include "driver/udp_records.hpp"
#include "platform/model/kernel_model.hpp"
#include "udp_declines.hpp"
#include "udp_filters.hpp"
#include "udp_module_events.hpp"
#include "udp_tuple.hpp"

namespace quorvan::driver {

class RouteStore;
struct StoreRead;
struct StorePrepare;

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

namespace udp_detail {

constexpr std::uint8_t kUdp = 17;
constexpr std::uint32_t STATUS_NO_MORE_ENTRIES = 0x8000001A;
constexpr std::uint32_t STATUS_BUFFER_TOO_SMALL = 0xC0000023;
constexpr std::uint32_t STATUS_TIMEOUT = 0x00000102;

constexpr std::size_t kFlows = 4096;
constexpr std::size_t kReservedFlows = 32;  // per scope slot, then the shared half
constexpr std::size_t kSharedFlowsAt = kUdpScopes * kReservedFlows;
constexpr std::uint32_t kMostFlowsPerScope = 1024;
constexpr std::size_t kCaptureEntries = 128;                         // per scope
constexpr std::size_t kReplySlotsAt = kUdpScopes * kCaptureEntries;  // 8192 + flow slot
constexpr std::size_t kSpareSlotsAt = kReplySlotsAt + kFlows;        // 12288 + 2 × scope
constexpr std::size_t kEntries = kSpareSlotsAt + 2 * kUdpScopes;
constexpr std::uint64_t kMostQueuedBytes = 1048576;
constexpr std::uint64_t kMostDeadlineMs = 10000;
constexpr std::size_t kMostRequestBytes = 65795;
constexpr std::size_t kRequests = 192;

// A fence of a scope, or a teardown stall: sockets still open (1), flows still held (2); the
// first and second injection handle still refused (3, 4).
constexpr std::uint16_t kUdpFenceEvent = 26;
constexpr std::uint32_t kStallEndpoints = 1;
constexpr std::uint32_t kStallFlows = 2;
constexpr std::uint32_t kStallFirstInjectionHandle = 3;

filtering::CalloutDecision proceed();
filtering::CalloutDecision absorb();
filtering::CalloutDecision block();
filtering::CalloutDecision permit();
std::uint32_t layer_family(filtering::Layer layer);
bool mapped_v4(const Address& a);
bool zero(const Address& a);
Address unmap(const Address& a);
// The tuple of a classify at the connect or datagram layer.
std::optional<UdpTuple> read_tuple(const filtering::ClassifyValues& v, bool normalize);
// The slot of a scope's filter: the scope family's auth and release, then IPv6's.
std::size_t filter_index(std::uint32_t role, bool other_family);

// A flow record as its diagnostic event names it.
template <class Flow>
UdpFlowEvent flow_event(const Flow& flow) {
  return {flow.endpoint, flow.flow, flow.endpoint_sequence, flow.context, &flow.tuple};
}

}  // namespace udp_detail

struct UdpEndpointRecord {
  std::uint64_t key = 0;  // the transport endpoint handle; 0 free
  std::uint64_t sequence = 0;
  bool closed = false;
  bool bound = false;
  std::uint32_t target = 0;
  std::uint32_t family = 0;
};

struct UdpScopeSlot {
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
  std::array<UdpEndpointRecord, 64> endpoints{};
  std::uint32_t flow_count = 0;
  std::uint32_t queued = 0;
  std::uint64_t queued_bytes = 0;
  bool capture_busy = false;
  std::uint32_t pending_reads = 0;
  // A read took an entry since the worker last freed the scope's dead entries: a read that found
  // the queue empty left none to free.
  bool read_took = false;
  std::uint32_t pending_requests = 0;
  std::uint64_t decline_backoff_until = 0;
};

struct UdpFlowRecord {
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
struct UdpEntry {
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

struct UdpRequestRecord {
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

struct UdpFinished {
  std::shared_ptr<platform::kernel::Request> packet;
  std::uint32_t status = 0;
  Bytes reply;
};

// The tables and the reads of them that every part makes. The fields keep the module's member
// names: each part reaches them as its `t_`.
struct UdpTables {
  explicit UdpTables(const UdpModuleSetup& setup);
  UdpTables(const UdpTables&) = delete;
  UdpTables& operator=(const UdpTables&) = delete;

  std::uint32_t scope_family(const UdpScopeSlot& s) const {
    return s.family != 0 ? s.family : family_;
  }
  // Under lock_.
  UdpScopeSlot* find(std::uint64_t scope);
  const UdpScopeSlot* find(std::uint64_t scope) const;
  // gu_inventory for roles 2, 1 and 3 of a scope.
  bool inventory(std::uint64_t scope) const;
  // gu_deadline: 0 with the deadline and the policy the header is stamped and checked with.
  std::uint32_t gu_deadline(std::size_t slot, std::uint64_t& deadline,
                            UdpScopePolicy* policy = nullptr);
  bool gu_unrouted(std::size_t slot) const;
  // The header's target from the socket's binding, when the scope has route targets.
  void gu_bind_target(const UdpScopeSlot& scope, UdpHeader& header,
                      const UdpScopePolicy& policy) const;
  // The request's return binding is still the one its read left. Under lock_.
  bool binding_holds(const UdpRequestRecord& r, const UdpHeader& header, bool selection) const;
  // The network layer's injection handles: the first for IPv4 (IPv6 on an IPv6 module), the
  // second for IPv6 on a module serving both families.
  std::uint64_t injection_handle(std::uint32_t family) const {
    return family_ == 0 && family == 6 ? injection_handles_[1] : injection_handles_[0];
  }
  // Wakes the worker for a pass (never with the module lock held).
  void signal();

  UdpModuleSetup setup_;
  filtering::FilterEngine& engine_;
  const std::uint32_t family_;
  UdpNamespace names_;
  platform::kernel::PushLock writer_;
  mutable std::mutex lock_;
  std::array<UdpScopeSlot, kUdpScopes> scopes_{};
  std::atomic<bool> fenced_{false};
  std::atomic<bool> management_dead_{false};

  std::vector<UdpFlowRecord> flows_;
  std::vector<UdpEntry> entries_;
  UdpModuleEvents events_;
  std::array<UdpRequestRecord, udp_detail::kRequests> requests_{};
  UdpDeclines declines_;
  std::uint64_t endpoint_sequence_ = 0;
  std::uint64_t flow_sequence_ = 0;
  std::uint64_t capture_sequence_ = 0;
  std::uint64_t request_sequence_ = 0;
  std::array<std::uint64_t, 2> injection_handles_{};
  std::condition_variable wake_;
  // Told by each worker pass, for teardown's wait.
  std::condition_variable detached_;
  bool stopping_ = false;
  bool wake_pending_ = false;
};

}  // namespace quorvan::driver
