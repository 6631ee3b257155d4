#pragma once

// What the host and the UDP wing ask of the scope wing about the scopes it runs: the native
// status of an owner's application families and the reads of a sample tree, a scope's UDP sample
// taken fresh, the endpoint permits a scope's TCP connections ask of their owner's backend, a
// page of a scope's diagnostics, a game's executable checked, a scope's publication and its
// listener, the steps of a Direct command, and the registry of the service's scopes for a run.
// The wing's own implementation is `scope_wing_port()`; a test puts `ScopePortDouble`
// (scope_port_double.hpp) in its place. The registry, `ScopeRegistry`, is the controller's face
// as the host sees it; the controller (gen2_controller.hpp) is its one implementation. The
// records the port trades in come with it (registered_scope.hpp, scope_direct_records.hpp,
// verified_executable.hpp, scope_tcp_context.hpp, scope_publication_records.hpp,
// scope_status_records.hpp).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api_types/pipe/gen2_diagnostic_page.hpp"
#include "api_types/pipe/gen2_pipe.hpp"
#include "base/blocking_spawner.hpp"
#include "base/result.hpp"
#include "v1_client_service/principal_request.hpp"
#include "v1_client_service/registered_scope.hpp"
#include "v1_client_service/scope_direct_records.hpp"
#include "v1_client_service/scope_publication_records.hpp"
#include "v1_client_service/scope_status_records.hpp"
#include "v1_client_service/scope_tcp_context.hpp"
#include "v1_client_service/service_error.hpp"
#include "v1_client_service/verified_executable.hpp"
#include "v1_data_plane/routing/route_selection.hpp"
#include "v1_gen2_control/native_dispatcher.hpp"
#include "v1_gen2_tcp/relayed_endpoint.hpp"

namespace quorvan::v1_client_service {

struct ApplicationEnrollment;  // scope_enrollment.hpp
struct ScopePublisher;         // scope_publication.hpp
class HostPort;                // host_port.hpp
struct Gen2AccountBackend;     // initial_route_plan.hpp
struct LockedAccountSession;   // account_session.hpp

// The controller's face as the host sees it: its activity and tasks, the scopes it registered,
// their stops and retirements, and its native observation schedule. Each call goes to the part
// of the controller that owns the tables it reads or changes.
class ScopeRegistry {
 public:
  virtual ~ScopeRegistry() = default;

  // Scopes, application keys, running tasks, open retirements, the shared count and the retiring
  // scopes; saturating. Zero: nothing left in progress.
  virtual std::uint64_t summarize_controller_activity() = 0;
  // The count of pending items a caller may add to and take from while it works outside. An
  // atomic, not a lane's: the host's request task adds a unit and the Direct lease's task gives it
  // back, each on its own executor, and the activity summary only reads the whole; no order
  // between them needs an owner, and a lane call per lease step would only add a hand-off.
  virtual std::shared_ptr<std::atomic<std::uint64_t>> shared_activity() const = 0;
  // Drops the handles of tasks that have ended and keeps the new one.
  virtual void spawn_controller_task(ControllerTask task) = 0;
  // Releases every admission at its driver, stops every scope and waits for them and the
  // controller's tasks, all within one budget; scopes that did not retire are reported and stay
  // registered.
  virtual void shut_down_controller() = 0;

  // Which application starts may proceed (scope_enrollment.hpp).
  virtual ApplicationEnrollment& application_enrollment() = 0;
  // The driver contract's two options, set once when the host checks that contract, before any
  // start.
  virtual void take_driver_options(bool retiring_owner_detail, bool release_tolerant) = 0;
  // The observation schedule, and one of its permits taken without waiting: none when every
  // permit is in use or the schedule stopped.
  virtual std::shared_ptr<NativeObservationGate> observation_schedule() const = 0;
  virtual std::optional<NativeObservationPermit> try_observation_permit() = 0;
  // The publisher of the service's scopes at `device`'s driver (scope_publication.hpp): the
  // admissions asked of that driver, the listeners told to the filtering engine and run on
  // `listeners`, its blocking steps on `blocking`, the scopes asking `host` of their account
  // sessions.
  virtual std::shared_ptr<ScopePublisher> open_publisher(
      std::shared_ptr<v1_gen2_control::NativeDevice> device,
      boost::asio::any_io_executor listeners, BlockingSpawner blocking,
      std::shared_ptr<HostPort> host) = 0;
  // The start of the service's Direct lease tasks (direct_lease_start.hpp): the driver's Direct
  // lease at `device`'s driver, each task one of the controller's, its scope asking `host` of its
  // account session.
  virtual std::function<base::Status(DirectLeaseStart)> start_direct_leases(
      std::function<std::shared_ptr<v1_gen2_control::NativeDevice>()> device,
      std::shared_ptr<HostPort> host) = 0;

  // The scopes started for `session`, in table order.
  virtual std::vector<RegisteredScope> scopes_of_session(
      const std::shared_ptr<LockedAccountSession>& session) = 0;
  // For each key in order, the scopes registered under it for `session`, in table order.
  virtual std::vector<RegisteredScope> scopes_of_session_for_keys(
      const std::set<ControllerKey>& keys, const std::shared_ptr<LockedAccountSession>& session) = 0;
  // The scopes of the wait queue registered under `key` for `session`, in queue order.
  virtual std::vector<RegisteredScope> waiting_scopes_of_session_for_key(
      const ControllerKey& key, const std::shared_ptr<LockedAccountSession>& session) = 0;
  // The scopes of `application`, of any session, neither stopping nor retired, in table order.
  virtual std::vector<RegisteredScope> live_scopes_of_application(
      const ControllerKey& application) = 0;
  // Names a registered scope's game; nothing for a scope that is no longer registered.
  virtual void name_scope_game(std::uint64_t number, ScopeGameName name) = 0;
  // Drops a scope from the registry once it has retired; false while it has not.
  virtual bool forget_retired_scope(std::uint64_t number) = 0;
  // Keeps the waiting scopes still within their stop grace at `now`; the others leave.
  virtual void prune_scope_wait_queue(std::chrono::steady_clock::time_point now) = 0;

  // For each key in order, asks every scope registered under it for `session` to stop.
  virtual void stop_session_scopes_for_keys(
      const std::set<ControllerKey>& keys, const std::shared_ptr<LockedAccountSession>& session) = 0;
  // Stops `session` and everything the controller runs for it; the receiver turns true once
  // every scope started for it has retired.
  virtual base::Broadcast<bool>::Receiver stop_account_session(
      const std::shared_ptr<LockedAccountSession>& session) = 0;
  // Retires `session` (scope_session_retirement.hpp): its scopes stopped and awaited, its
  // native Direct leases released through `blocking`, its selections given up at the driver, in
  // a task started through `start`. The receiver hears whether every lease was released.
  virtual base::Broadcast<std::optional<bool>>::Receiver retire_account_session(
      const std::shared_ptr<LockedAccountSession>& session, BlockingSpawner blocking,
      const SessionTaskStarter& start) = 0;
  // Stops every scope of `owner` registered under one of `keys`, waits for each to retire and
  // drops it, then gives up the owner's driver selections of those keys
  // (selection_retirement.hpp). The executor must be a strand.
  virtual boost::asio::awaitable<void> stop_entry_scopes(std::shared_ptr<LockedAccountSession> owner,
                                                         std::set<ControllerKey> keys) = 0;
};

// One application family as a sample read it: its digest, and its native status, none when the
// family could not be read (its application is then reported unavailable).
struct FamilySample {
  ApplicationDigest digest{};
  std::optional<FamilyNativeStatus> status;
};

// One page of a scope's diagnostics, and the scope it read as the acknowledgement's finishing
// looks at it.
struct ScopeDiagnosticRead {
  api_types::V1Gen2DiagnosticPage page;
  std::shared_ptr<const DiagnosticScopeView> scope;
};

class ScopePort {
 public:
  virtual ~ScopePort() = default;

  // Every application `owner` enrolled, in digest order, its family's native status read through
  // `reader`; all families are read at once, so one slow driver answer delays the others by
  // nothing.
  virtual boost::asio::awaitable<std::vector<FamilySample>> sample_families(
      ApplicationEnrollment& enrollment, std::shared_ptr<LockedAccountSession> owner,
      ScopeStatusReader reader) = 0;
  // A sample tree as the acknowledgement's finishing reads it again. The time left before the
  // tree's next sample is due: the earliest deadline of the node and its children, or
  // "configuration retired after native status sample", "scope stopped after native status
  // sample", or the native redemption error once a deadline passed.
  virtual base::Result<std::chrono::nanoseconds, ServiceError> sample_deadline(
      const ScopeNativeSample& tree) = 0;
  // Whether the node and every child were sampled and the tree's deadline still holds.
  virtual bool sample_current(const ScopeNativeSample& node) = 0;
  // The UDP route entries of the tree's nodes published at most 3 s ago, the node's before its
  // children's in order; nothing when the tree's deadline does not hold.
  virtual std::vector<UdpRemoteSummary> fresh_udp_routes(const ScopeNativeSample& tree) = 0;
  // The driver's UDP status of `scope` read again into its route journal, at once when forced.
  // Blocking: run it on the blocking pool.
  virtual void refresh_udp_sample(Gen2Scope& scope, bool force) = 0;
  // The relay permits a scope's TCP endpoints are opened and renewed with, asked of `account`.
  virtual v1_gen2_tcp::PermitSource endpoint_permits(const Gen2AccountBackend& account) = 0;
  // The page `request` asks of the scope it names among `owner`'s own in `registry`
  // ("diagnostic application not owned" without one or without a registry), the scope within its
  // stop grace before and after ("diagnostic scope expired", "account/scope retired during diagnostic read"): the
  // driver's records read through `device` under an observation permit, on `spawn`'s pool within
  // the read's bound ("service stopping" when the pool took no more work).
  virtual boost::asio::awaitable<base::Result<ScopeDiagnosticRead>> read_diagnostics(
      ScopeRegistry* registry, const api_types::V1Gen2DiagnosticRequest& request,
      std::shared_ptr<LockedAccountSession> owner,
      std::shared_ptr<v1_gen2_control::NativeDevice> device, BlockingSpawner spawn) = 0;

  // Blocking: the game executable at `path` fenced, then checked again around the derivation of
  // its native identifier; failures carry file_validation or app_id.
  virtual base::Result<VerifiedExecutable, ServiceError> verify_game_executable(
      const std::string& path) = 0;

  // The identity a scope's published policy gives its listener: a connection candidate of the
  // same identity belongs to the game router.
  virtual v1_data_plane::routing::CandidateIdentity listener_identity(
      const driver::Epw1& policy) = 0;
  // The scope's TCP accept dispatcher started among its workers on `executor`, its connections
  // carried with `context` and their failures reported under `game`'s name; false when the
  // scope's workers take no more.
  virtual bool start_scope_listener(const std::shared_ptr<Gen2Scope>& scope,
                                    std::shared_ptr<const ScopeTcpContext> context,
                                    std::string game, boost::asio::any_io_executor executor) = 0;

  // The steps of a Direct command over the relayed scopes of one application, its family, in
  // the order the command runs them. The family a Direct may act on: every member of `session`
  // under the first member's selection record ("Direct family selection differs"), that record
  // of `selection_generation` ("Direct account/selection mismatch"), its run deadline pending
  // and its selection authority set ("Direct catalogue/selection authority retired").
  virtual base::Status check_direct_family(const std::vector<RegisteredScope>& family,
                                           const std::shared_ptr<LockedAccountSession>& session,
                                           std::uint64_t selection_generation) = 0;
  // The executable `first` was verified with, once the session's binding `now` and
  // `application` are the ones its selection recorded ("Direct identity changed", "Direct
  // requires a fresh verified selection").
  virtual base::Result<SelectionExecutable> direct_executable(
      Gen2Scope& first, const IssuedRequestBinding& now, const ControllerKey& application) = 0;
  // Blocking: the verified executable fenced again ("Direct application path" when its path is
  // not well-formed UTF-8).
  virtual base::Result<platform::FencedExecutable> fence_direct_executable(
      const SelectionExecutable& verified) = 0;
  // After the fence: "selection retired before Direct", "Direct executable changed since
  // verification".
  virtual base::Status recheck_direct_executable(Gen2Scope& first,
                                                 const platform::FencedExecutable& fenced) = 0;
  // Stops every member with the Direct end record stamped now.
  virtual void stop_direct_family(const std::vector<RegisteredScope>& family) = 0;

  // A selection's authority over the scopes published from it: live while its hold is kept.
  virtual SelectionAuthority open_selection_authority() = 0;
  // `request` published by `publisher` (opened by the registry) as its session's native
  // application scope: the start reserved, the session's proof and binding checked, the
  // application admitted at the driver, the scope enrolled and its listener published. Each
  // failure carries its failure step (start_conflict, account_session, admission_binding,
  // sibling_authority, scope_registration, not_ready_or_cancelled, file_validation). The
  // executor must be a strand.
  virtual boost::asio::awaitable<base::Result<PublishedScope, ServiceError>> publish_application(
      std::shared_ptr<ScopePublisher> publisher, ApplicationPublication request) = 0;

  // The registry of the service's scopes for one run: its blocking jobs handed to
  // `spawn_blocking`, its shutdown bounded by `shutdown_budget`.
  virtual std::shared_ptr<ScopeRegistry> open_registry(
      BlockingSpawner spawn_blocking, std::chrono::milliseconds shutdown_budget) = 0;
};

// The scope wing's port. It keeps no state of its own: each caller may hold its own.
std::shared_ptr<ScopePort> scope_wing_port();

}  // namespace quorvan::v1_client_service
