#pragma once

// One scope: the route service's unit of routing for one selected game application of one
// account session, shared by its lifecycle task, its workers and its blocking steps. Here are
// the fields the scope's workers read, its stop vocabulary and final record, and the only ways
// code outside a scope ends it: `request_scope_stop` and `stop_scope_with_status` (the first
// stop's record is the one published).

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/channel.hpp"
#include "v1_client_service/scope_lane.hpp"
#include "v1_client_service/scope_native_owner.hpp"
#include "v1_client_service/service_diagnostic_page.hpp"
#include "v1_client_service/stop_origin.hpp"

namespace quorvan::v1_gen2_control {
class NativeUdpScope;
}

namespace quorvan::platform {
struct FencedExecutable;
}

namespace quorvan::v1_client_service {

struct LockedAccountSession;
class ServiceError;
struct ScopeSelectionRecord;  // scope_direct.hpp
struct SelectionExecutable;   // scope_direct.hpp
struct ScopeRouteBinding;     // scope_route_binding.hpp

using ScopeInstant = std::chrono::steady_clock::time_point;

// Who stopped a scope and the operation under way: the routing's own vocabularies.
using ScopeStopOrigin = StopOriginKind;
std::string_view scope_stop_origin_name(ScopeStopOrigin origin);

using ScopeStopOp = StopOperation;
std::string_view scope_stop_op_name(ScopeStopOp op);

// A scope's final status is its stop origin: a worker's classified failure is published as it is,
// and the self-stop report reads it unchanged. The lease-related origins carry the grant count.
using ScopeEndRecord = StopOrigin;

struct ScopeEvent {
  std::string label;
  std::int32_t code = 0;
  std::string details;  // JSON text, empty for none
};

// The scope's events: kept in order (the oldest dropped beyond the bound), counted by label and in
// the scope's route journal, beside the scope's service diagnostic journal as a diagnostics read
// pages it. The book runs on the route journal's lane, the one owner of both: a post is one job
// there, queued without waiting, that keeps the event and counts it in the route journal; a read
// waits for its turn there, so it sees every event posted before it.
class ScopeEvents {
 public:
  static constexpr std::size_t kKept = 1024;
  explicit ScopeEvents(RouteJournal& route_journal) : route_journal_(route_journal) {}
  // Posts `event`, counted in the route journal as its own code at the instant of the post.
  void post(ScopeEvent event);
  // Posts `event`, counted in the route journal as `counted_code` at `at`, and appends `journal`
  // (recorded `at`) to the diagnostic journal, all in one job.
  void post(ScopeEvent event, std::uint32_t counted_code,
            api_types::V1Gen2ServiceDiagnosticEvent journal, ScopeInstant at);
  std::deque<ScopeEvent> snapshot() const;
  std::uint64_t count(std::string_view label) const;
  // Moves on with every event posted.
  base::Broadcast<std::uint64_t>::Receiver subscribe() const { return posted_.subscribe(); }
  // `visit` reads or ages the diagnostic journal, with no event posted meanwhile.
  template <class Visit>
  auto with_journal(Visit visit) {
    return lane().call([&] { return visit(journal_); });
  }
  ServiceEventBuffer journal() const {
    return lane().call([this] { return journal_; });
  }

 private:
  const ScopeLane& lane() const { return route_journal_.lane; }
  void keep(ScopeEvent event, std::uint32_t counted_code, ScopeInstant at);
  base::Broadcast<std::uint64_t>::Sender posted_{0};
  // The route journal's lane owns the fields below: they are touched only by its jobs.
  RouteJournal& route_journal_;
  std::deque<ScopeEvent> events_;
  std::map<std::string, std::uint64_t, std::less<>> counts_;
  std::uint64_t posted_count_ = 0;
  ServiceEventBuffer journal_;
};

// How a scope ended: the first stop's instant and record, and the failure a scope task stored for
// the game's router task to take. Stops come from every lane the scope's work runs on, in the
// middle of their own steps, and the first must be settled before any of them hears of it: each
// is a job of the ending's own lane, which settles them one at a time in the order they came,
// and the caller has the answer when its job ran (at once, on its own thread, when no other stop
// is being settled).
class ScopeEnding {
 public:
  // Marks the stop requested, keeping `at` as its instant unless one is kept; the kept instant,
  // and whether this was the first request.
  std::pair<ScopeInstant, bool> request_stop(ScopeInstant at);
  // Keeps `at` as the stop's instant unless one is kept (a stop known to have come at `at`).
  void keep_stop(ScopeInstant at);
  std::optional<ScopeInstant> stopped_at() const;
  // Keeps `record` unless a record is kept; whether it did.
  bool keep_record(const ScopeEndRecord& record);
  std::optional<ScopeEndRecord> record() const;
  // Stores `failure` unless one is stored already.
  void store_failure(std::shared_ptr<const ServiceError> failure);
  // The stored failure, leaving the slot empty.
  std::shared_ptr<const ServiceError> take_failure();

 private:
  // Owns the fields below: they are touched only by its jobs.
  ScopeLane lane_;
  std::optional<ScopeInstant> stop_instant_;
  bool stop_requested_ = false;
  std::optional<ScopeEndRecord> record_;
  std::shared_ptr<const ServiceError> failure_;
};

// The TCP listener of the scope's current native grant, as the accept dispatcher uses it. Its
// driver side is the native scope lease's.
class ScopeTcpListener;

// The scope's grant at the driver, which the grant refresh extends (scope_grant.hpp).
class ScopeGrantLease;

// The scope's registration in the driver and its current grant.
struct ScopeNativeSlots {
  std::shared_ptr<const void> native_scope;          // present while the scope is registered
  std::shared_ptr<ScopeTcpListener> grant_listener;  // present while a grant is held
  std::shared_ptr<ScopeGrantLease> grant;            // present while a grant is held
};

// A count of the scope's unfinished work; `idle` is notified whenever it returns to zero. Taken
// and given back by every connection, sample and worker of the scope, on whatever lane each
// runs: each take and return is a job of the tracker's own lane, queued without waiting.
class ScopeWorkTracker {
 public:
  std::uint64_t pending() const {
    return lane_.call([this] { return count_; });
  }
  base::Broadcast<std::uint64_t>::Receiver idle() const { return idle_.subscribe(); }

 private:
  friend std::shared_ptr<const void> take_scope_work(const std::shared_ptr<ScopeWorkTracker>&);
  // Owns the count: it is touched only by its jobs.
  ScopeLane lane_;
  std::uint64_t count_ = 0;
  base::Broadcast<std::uint64_t>::Sender idle_{0};
};
// One unit of work on `tracker`, returned when the token is dropped.
std::shared_ptr<const void> take_scope_work(const std::shared_ptr<ScopeWorkTracker>& tracker);

struct ScopePublishedStatus {
  std::array<std::uint64_t, 2> words{};
  std::uint64_t value = 0;
  friend bool operator==(const ScopePublishedStatus&, const ScopePublishedStatus&) = default;
};

struct ScopeNativeObservation {
  ScopeInstant at{};
  std::vector<std::uint64_t> entries;
  friend bool operator==(const ScopeNativeObservation&, const ScopeNativeObservation&) = default;
};

// The scope's UDP capture channel at the driver while its UDP side is set up. Each exchange of it
// (a read, a target selection, an injection, the grant's renewal, the close) is a job of the
// channel's own lane, run there alone for its whole device call, so those of one scope never
// overlap. The callers are the capture worker, the reply path and the grant's steps, each on a
// blocking-pool thread: an exchange runs at once on the caller's thread when the lane is idle,
// and otherwise the caller waits for the lane's run to take it.
class ScopeUdpChannel {
 public:
  using Native = std::shared_ptr<v1_gen2_control::NativeUdpScope>;
  // Runs `exchange(channel)` on the lane and returns its value; the channel it leaves (replaced
  // or reset) is the scope's from then on.
  template <class Exchange>
  auto exchange(Exchange exchange) -> std::invoke_result_t<Exchange&, Native&> {
    return lane_.call([&]() -> decltype(auto) {
      struct Publish {
        ScopeUdpChannel& owner;
        ~Publish() {
          if (owner.current_.borrow() != owner.channel_) owner.current_.send(owner.channel_);
        }
      } publish{*this};
      return exchange(channel_);
    });
  }
  // Makes `channel` the scope's.
  void replace(Native channel) {
    exchange([&](Native& held) { held = std::move(channel); });
  }
  // The channel as last left by an exchange, for a driver query made outside the lane, so the
  // scope's exchanges go on meanwhile.
  Native current() const { return current_.borrow(); }

 private:
  // Owns `channel_`: it is touched only by its jobs.
  ScopeLane lane_;
  Native channel_;
  base::Broadcast<Native>::Sender current_{nullptr};
};

// The scope's running worker tasks (scope_workers.hpp).
class ScopeWorkers;
// What the UDP worker last published for the scope's status (udp_remote_table.hpp).
struct ScopeUdpStatus;
std::shared_ptr<ScopeWorkers> make_scope_workers();

// A selection's authority over the scopes published from it: read without waiting, and heard
// by a wait on its changes (a Direct lease ends the moment it falls).
class SelectionAuthorityFlag {
 public:
  explicit SelectionAuthorityFlag(bool live) : changes_(live) {}
  bool load() const { return changes_.borrow(); }
  void store(bool live) { changes_.send(live); }
  base::Broadcast<bool>::Receiver subscribe() const { return changes_.subscribe(); }

 private:
  base::Broadcast<bool>::Sender changes_;
};

struct Gen2Scope {
  explicit Gen2Scope(std::uint64_t scope_number)
      : number(scope_number), workers(make_scope_workers()) {}

  const std::uint64_t number;
  // Drained by the stop path before the native scope is retired.
  const std::shared_ptr<ScopeWorkers> workers;
  // The approved configuration the scope was published under is current while this is set and
  // ahead. Set by the publication before the scope is shared, only read after.
  std::optional<ScopeInstant> configuration_deadline;
  // The account session's stop, as the scope hears it: the account is live until it is raised
  // or the session goes. None for a scope published without an account session.
  base::StopFlag::Receiver account_stop;
  // The account session the scope's grant follows, behind its lock, and the account's revision
  // signal, shared by its scopes: a change of revision ends the scope.
  std::shared_ptr<LockedAccountSession> account_session;
  base::Broadcast<std::uint64_t>::Receiver account_revision;
  // The verified selection the scope runs under, set when it is published; none for a scope
  // published without one. Its authority flag turns false when the selection is withdrawn.
  std::shared_ptr<const ScopeSelectionRecord> selection;
  std::shared_ptr<SelectionAuthorityFlag> selection_authority =
      std::make_shared<SelectionAuthorityFlag>(false);
  // The executable verified for the selection: set by the publication before the scope is
  // shared, only read after.
  std::shared_ptr<const SelectionExecutable> verified_executable;

  // Its version moves on every stop request, so every waiter wakes; a scope is stopping once it
  // moved (`scope_stopping`).
  base::Broadcast<std::uint64_t>::Sender stop_signal{0};
  // How the scope ended (`store_scope_failure`, `take_scope_failure`); the first stop's record
  // is sent on `status` too, for those that wait on it.
  ScopeEnding ending;
  base::Broadcast<std::optional<ScopeEndRecord>>::Sender status{std::nullopt};

  // The current grant's deadline (none without a grant, or once stopping), the proof instant the
  // last grant followed and the grant count: each sent whole by the publication, the grant
  // refresh or the stop, and read as last sent by any lane.
  base::Broadcast<std::optional<ScopeInstant>>::Sender grant_deadline{std::nullopt};
  base::Broadcast<std::optional<ScopeInstant>>::Sender grant_proof_instant{std::nullopt};
  base::Broadcast<std::uint64_t>::Sender grant_sequence{0};
  // The scope's last listener publication, in milliseconds after `mark_base` plus one (0 for
  // none): the TCP breaker does not count a worker failing within 3 s of it.
  const ScopeInstant mark_base = std::chrono::steady_clock::now();
  base::Broadcast<std::uint64_t>::Sender recent_mark_ms{0};

  // The driver objects, touched only by steps of `native_owner` (scope_native_owner.hpp).
  const ScopeNativeOwner native_owner;
  ScopeNativeSlots native;
  // The route the current publication was bound to; replaced by each publication that binds,
  // a step of `native_owner`, and touched only there.
  std::shared_ptr<const ScopeRouteBinding> route_binding;

  // The fence that keeps the selected game executable from being replaced while it is routed:
  // sent by the publication, emptied by the release; a reader holds the fence it borrowed.
  base::Broadcast<std::shared_ptr<platform::FencedExecutable>>::Sender game_file_fence{nullptr};
  // The flags below are sent true once and never cleared; any lane reads the last sent.
  base::Broadcast<bool>::Sender game_file_released{false};
  base::Broadcast<bool>::Sender fence_lost{false};
  // Set when the fence can report the game file's events to a watcher.
  bool game_file_device_events = false;
  // Sent by the fence's authority once its revoke bound elapsed.
  base::Broadcast<bool>::Sender game_file_revoke_bound{false};
  // Sent once the driver acknowledged the scope's native retirement.
  base::Broadcast<bool>::Sender native_released{false};
  // Sent by the game's router task, their only sender, when it starts the scope's listener or
  // UDP dispatcher.
  base::Broadcast<bool>::Sender listener_started{false};
  base::Broadcast<bool>::Sender udp_started{false};

  // The application the scope serves (its 32-byte digest) and its address family's kind byte:
  // together the key under which it is enrolled.
  std::array<std::uint8_t, 32> application_digest{};
  std::uint8_t family_kind = 0;
  // How many scopes the application's family had when this one was published.
  std::uint64_t family_scope_count = 1;
  // The configuration authority the scope was published under: every scope of one family
  // carries the same.
  std::array<std::uint8_t, 32> authority_digest{};
  std::uint64_t authority_number = 0;
  // The driver admission the scope was published under, held while the scope lives.
  std::shared_ptr<const void> admission;

  // Unfinished work on the scope (a native status sample holds one unit while it lives).
  const std::shared_ptr<ScopeWorkTracker> work = std::make_shared<ScopeWorkTracker>();
  // What the scope last published of its state, and the driver's last observation of it; the
  // status samples copy both unchanged. Set before the scope is shared, only read after.
  ScopePublishedStatus published_status;
  std::optional<ScopeNativeObservation> last_native_observation;

  // Counts the scope's drops and traffic as its events are posted; the self-stop report reads it.
  // Its lane is the event book's too, so it comes first.
  RouteJournal journal{std::chrono::steady_clock::now()};
  ScopeEvents events{journal};
  // What the scope's UDP worker last published of its status: sent by that worker alone, read
  // by the status samples.
  base::Broadcast<std::shared_ptr<const ScopeUdpStatus>>::Sender udp_status{nullptr};
  ScopeUdpChannel udp_channel;
  // The scope's open TCP endpoints, one unit each while the endpoint runs.
  const std::shared_ptr<ScopeWorkTracker> tcp_endpoints = std::make_shared<ScopeWorkTracker>();
  // The policy generation the scope was published with.
  std::uint64_t policy_generation = 0;
};

bool shared_deadline_pending(const Gen2Scope& scope);
// True once a stop was requested (the stop signal moved on).
bool scope_stopping(const Gen2Scope& scope);
bool scope_account_live(const Gen2Scope& scope);
// Configuration current, not stopping and account live: the scope may still act.
bool scope_live(Gen2Scope& scope);
// Configuration current, not stopping, account live and the grant deadline ahead.
bool scope_grant_valid(Gen2Scope& scope);
// Each post is counted in the scope's route journal, kept among its events and appended to its
// diagnostic journal with the scope's identity words.
void post_scope_event(Gen2Scope& scope, std::string_view label, std::int32_t code);
void post_scope_detail_event(Gen2Scope& scope, std::string_view label, std::int32_t code,
                             std::string details);
// The same with the journal fields a flow, endpoint, permit or relay event carries; the kind,
// scope, policy generation and result are set here. `counted_code` is what the route journal
// counts (a permit event counts as 0).
void post_scope_journal_event(Gen2Scope& scope, std::string_view label, std::int32_t code,
                              std::string details, api_types::V1Gen2ServiceDiagnosticEvent fields,
                              std::int32_t counted_code);
// Counts `label` (a literal) with `code` in the scope's route journal alone, on its lane, with no
// event kept or posted: a drop the self-stop report must still see.
void count_scope_journal_only(Gen2Scope& scope, std::string_view label, std::uint32_t code);
void request_scope_stop(Gen2Scope& scope);
// Stores `failure` unless one is stored already.
void store_scope_failure(Gen2Scope& scope, std::shared_ptr<const ServiceError> failure);
// The stored failure, leaving the slot empty; none when no task stored one.
std::shared_ptr<const ServiceError> take_scope_failure(Gen2Scope& scope);
void stop_scope_with_status(Gen2Scope& scope, ScopeEndRecord record);

// A grant obtained: its deadline and proof instant stored and the grant count published (moved
// on by one when not given).
void record_scope_grant(Gen2Scope& scope, ScopeInstant deadline, ScopeInstant proof_instant,
                        std::optional<std::uint64_t> count = std::nullopt);
// Sets the scope's recent mark to `at` (an instant before `mark_base` reads as `mark_base`).
void mark_scope_recent(Gen2Scope& scope, ScopeInstant at);

}  // namespace quorvan::v1_client_service
