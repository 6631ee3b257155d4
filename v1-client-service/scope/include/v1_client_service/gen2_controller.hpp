#pragma once

// The controller through which the service registers its scopes, the applications they serve
// and its own background tasks: the activity summary the main loop's stop budget reads, the
// retiring-scope list admission checks, the per-key slots, and the shutdown that stops every
// scope within one 18-second budget. Each registry belongs to its own part and its lane; no job
// of one lane waits for another.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/channel.hpp"
#include "base/result.hpp"
#include "v1_client_service/account_session.hpp"
#include "v1_client_service/native_observation_gate.hpp"
#include "v1_client_service/registered_scope.hpp"
#include "v1_client_service/scope_lane.hpp"
#include "v1_client_service/scope_port.hpp"
#include "v1_client_service/scope_record.hpp"
#include "v1_client_service/scope_retirement.hpp"
#include "v1_client_service/service_event_log.hpp"

namespace quorvan::v1_client_service {

inline constexpr std::size_t kRetiringOwnerCapacity = 64;
// Retired scopes kept for diagnostics; past it the oldest leaves at once.
inline constexpr std::size_t kMostWaitingScopes = 256;

// Work the controller keeps for one account session; `live` turns false when the session stops.
struct SessionItem {
  std::shared_ptr<LockedAccountSession> owner;
  std::shared_ptr<const void> item;
  std::shared_ptr<std::atomic<bool>> live = std::make_shared<std::atomic<bool>>(true);
  // The credential digest of the binding the item belongs to; a later binding of the same
  // digest takes the item over.
  std::optional<std::array<std::uint8_t, 32>> digest = {};
};

// What a session's binding task starts from: the issued-installation binding, the SHA-256 of
// the session's credential text and the proof deadline in force when it was built.
struct SessionBindingRecord {
  IssuedRequestBinding binding;
  std::array<std::uint8_t, 32> digest{};
  MonotonicInstant proof_deadline{};
};

// The binding in force for one credential digest: the session it was made for and its record.
// `live` turns false when a later binding of the digest takes it over or its session stops.
struct DigestBinding {
  std::shared_ptr<LockedAccountSession> session;
  SessionBindingRecord record;
  std::shared_ptr<std::atomic<bool>> live = std::make_shared<std::atomic<bool>>(true);
};

// The binding record of a locked session: "issued installation required" without an issued
// installation, else the installation check's error.
base::Result<SessionBindingRecord> build_session_binding(AccountSession& session);

// A native Direct lease held for an account session. `active` is cleared by whoever takes its
// release over: the session's retirement, or the lease's own task once it ended.
struct NativeLeaseEntry {
  std::shared_ptr<LockedAccountSession> session;
  // Blocking; a lease already released answers success without asking the driver again.
  std::function<base::Result<void, RetirementFailure>()> release;
  std::shared_ptr<std::atomic<bool>> active = std::make_shared<std::atomic<bool>>(true);
};

// What one stop of an account session collected once the session was stopped: the controller's
// items for it (their live flags cleared) and its scopes (each asked to stop), which whoever
// waits for the stop holds until they end; and, when a stop of the session was already under
// way, that stop's completion, which stands for this one.
struct SessionStopWork {
  std::vector<std::shared_ptr<const void>> items;
  std::vector<RegisteredScope> scopes;
  std::optional<base::Broadcast<bool>::Receiver> in_progress;
};

struct ApplicationEnrollment;
struct ApplicationAdmissionTable;  // scope_admission.hpp

struct KeySlot {
  // Replaced only by the controller's lane (`obtain_key_slot`).
  std::set<std::string> names;
};

struct ControllerInputs {
  // Runs a blocking job on the blocking pool; false when it was not taken.
  std::function<bool(std::function<void()>)> spawn_blocking;
  // The warning written for a scope that did not retire within the budget; event 18229 when
  // not given.
  std::function<void(const ScopeRetirementRecord&)> report_unretired;
  std::chrono::milliseconds shutdown_budget = kControllerShutdownBudget;
};

struct ControllerParts;  // controller_parts.hpp

// The controller's face: each call goes to the part that owns the tables it reads or changes
// (the scopes, the application keys, the tasks, the account sessions, the digest bindings and
// the shutdown), each part with its own lane.
class Gen2Controller final : public ScopeRegistry,
                             public std::enable_shared_from_this<Gen2Controller> {
 public:
  explicit Gen2Controller(ControllerInputs inputs);
  ~Gen2Controller() override;
  Gen2Controller(const Gen2Controller&) = delete;
  Gen2Controller& operator=(const Gen2Controller&) = delete;

  void register_scope(RegisteredScope scope);
  void add_application_key(const ControllerKey& key);
  void add_retiring_scope(RegisteredScope scope);
  void add_retirement(base::Broadcast<bool>::Receiver done);
  void add_session_item(SessionItem item);
  void add_native_lease(NativeLeaseEntry lease);
  // The active native leases of `session`, in the order they were added, each taken out of the
  // table with its active flag cleared.
  std::vector<NativeLeaseEntry> take_native_leases(
      const std::shared_ptr<LockedAccountSession>& session);

  // Stops `session` and everything the controller runs for it; the receiver turns true once
  // every scope started for it has retired. Stops of one session while one is in progress share
  // its completion.
  base::Broadcast<bool>::Receiver stop_account_session(
      const std::shared_ptr<LockedAccountSession>& session) override;
  // The stop without its wait: the session stopped, its items and scopes collected and the
  // scopes asked to stop; `completion` is entered as the session's stop in progress unless one
  // already is. Whoever calls it waits for the scopes (the session's retirement does).
  SessionStopWork begin_session_stop(const std::shared_ptr<LockedAccountSession>& session,
                                     base::Broadcast<bool>::Receiver completion);
  // Clears the live flag of every admission `session` holds (the entries stay), then asks every
  // scope started for it to stop, outside the controller's lanes.
  void stop_scopes_of_session(const std::shared_ptr<LockedAccountSession>& session);
  // For each key in order, the scopes registered under it for `session`, in table order.
  std::vector<RegisteredScope> scopes_of_session_for_keys(
      const std::set<ControllerKey>& keys,
      const std::shared_ptr<LockedAccountSession>& session) override;
  // The scopes of `application`, of any session, neither stopping nor retired, in table order.
  std::vector<RegisteredScope> live_scopes_of_application(const ControllerKey& application) override;
  // Names a registered scope's game; nothing for a scope that is no longer registered.
  void name_scope_game(std::uint64_t number, ScopeGameName name) override;
  // The scopes started for `session`, in table order.
  std::vector<RegisteredScope> scopes_of_session(
      const std::shared_ptr<LockedAccountSession>& session) override;
  // Drops a scope from the registry once it has retired; false while it has not. A retired
  // scope still within its stop grace waits in the scope wait queue, where diagnostics still
  // read it.
  bool forget_retired_scope(std::uint64_t number) override;
  // The scopes of the wait queue registered under `key` for `session`, in queue order.
  std::vector<RegisteredScope> waiting_scopes_of_session_for_key(
      const ControllerKey& key, const std::shared_ptr<LockedAccountSession>& session) override;
  // Keeps, in order, the waiting scopes still within their stop grace, each journal's old
  // events expired first; a scope past its grace leaves with its journal emptied, its events
  // counted as expired.
  void prune_scope_wait_queue(
      std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) override;
  // For each key in order, asks every scope registered under it for `session` to stop.
  void stop_session_scopes_for_keys(const std::set<ControllerKey>& keys,
                                    const std::shared_ptr<LockedAccountSession>& session) override;
  // Digests the session's credential and builds its binding record under the session's lock,
  // stops what the new binding takes over and starts the binding task; its completion receiver,
  // or the binding record's error (the task then ran without a record and reported false).
  base::Result<base::Broadcast<bool>::Receiver> start_session_binding_task(
      const std::shared_ptr<LockedAccountSession>& session);
  // The live binding of `digest`, if any.
  std::shared_ptr<const DigestBinding> find_digest_entry(
      const std::array<std::uint8_t, 32>& digest);
  // Drops the handles of tasks that have ended and keeps the new one.
  void spawn_controller_task(ControllerTask task) override;
  // The registry's count of pending items (why an atomic: scope_port.hpp).
  std::shared_ptr<std::atomic<std::uint64_t>> shared_activity() const override { return activity_; }
  NativeObservationGate& observation_gate() { return *gate_; }
  std::shared_ptr<NativeObservationGate> observation_schedule() const override { return gate_; }
  std::optional<NativeObservationPermit> try_observation_permit() override;
  std::shared_ptr<ScopePublisher> open_publisher(
      std::shared_ptr<v1_gen2_control::NativeDevice> device,
      boost::asio::any_io_executor listeners, BlockingSpawner blocking,
      std::shared_ptr<HostPort> host) override;
  std::function<base::Status(DirectLeaseStart)> start_direct_leases(
      std::function<std::shared_ptr<v1_gen2_control::NativeDevice>()> device,
      std::shared_ptr<HostPort> host) override;
  // Which application starts may proceed; its two options are the driver contract's, set once
  // when the host checks that contract, before any start.
  ApplicationEnrollment& application_enrollment() override { return *enrollment_; }
  void take_driver_options(bool retiring_owner_detail, bool release_tolerant) override;
  // The driver admissions of the service's applications, one per application digest: filled by
  // each publication's admission, released by the shutdown.
  ApplicationAdmissionTable& application_admissions() { return *admissions_; }
  bool shutting_down() const;
  // The blocking pool the controller's jobs run on; none when it was not given one.
  const std::function<bool(std::function<void()>)>& blocking_spawner() const {
    return inputs_.spawn_blocking;
  }

  // Scopes, application keys, running tasks, open retirements, the shared count and the retiring
  // scopes; saturating. Zero: nothing left in progress.
  std::uint64_t summarize_controller_activity() override;
  // The retiring scopes left once those that retired are pruned; admission refuses a new
  // application ("retiring owner capacity") at 64.
  std::uint64_t count_pending_scopes();
  std::size_t registered_scope_count();
  // The registered scopes, in table order.
  std::vector<RegisteredScope> registered_scopes();
  // The slot of `key`, shared while anyone holds it, its names replaced with `names`.
  std::shared_ptr<KeySlot> obtain_key_slot(const ControllerKey& key, std::set<std::string> names);

  // Releases every admission at its driver (the table is emptied), stops every scope and waits
  // for them and the controller's tasks, all within one budget; scopes that did not retire are
  // reported and stay registered.
  void shut_down_controller() override;

  // The retirements below run as tasks that hold the controller: it must be held shared.
  base::Broadcast<std::optional<bool>>::Receiver retire_account_session(
      const std::shared_ptr<LockedAccountSession>& session, BlockingSpawner blocking,
      const SessionTaskStarter& start) override;
  boost::asio::awaitable<void> stop_entry_scopes(std::shared_ptr<LockedAccountSession> owner,
                                                 std::set<ControllerKey> keys) override;

 private:
  ControllerInputs inputs_;
  std::shared_ptr<std::atomic<std::uint64_t>> activity_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<ApplicationAdmissionTable> admissions_;
  std::shared_ptr<NativeObservationGate> gate_ = std::make_shared<NativeObservationGate>();
  std::shared_ptr<ApplicationEnrollment> enrollment_;
  // Built once `inputs_` holds its defaults; each part keeps a reference to them.
  std::unique_ptr<ControllerParts> parts_;
};

}  // namespace quorvan::v1_client_service
