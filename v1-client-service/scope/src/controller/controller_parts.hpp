#pragma once

// The controller's parts. Each owns its tables and the lane they belong to: every call that
// reads or changes them is a job there, and its caller waits for the answer. A part that needs
// another's tables asks that part; no job of one lane runs a job of another, and scopes are
// asked to stop outside every lane, as steps of their own.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "v1_client_service/gen2_controller.hpp"

namespace quorvan::v1_client_service {

// Whether a registered scope has fully retired.
bool scope_has_retired(const RegisteredScope& scope);

// The registered scopes, the retiring ones admission counts, and the wait queue where retired
// scopes stay, readable by diagnostics, while within their stop grace.
class ControllerScopes {
 public:
  void register_scope(RegisteredScope scope);
  void add_retiring(RegisteredScope scope);
  // Registered scopes: started for `session`; of those, the ones under one of `keys`; the ones
  // under `application` of any session. Each in table order.
  std::vector<RegisteredScope> of_session(const std::shared_ptr<LockedAccountSession>& session);
  std::vector<RegisteredScope> of_session_for_keys(
      const std::set<std::array<std::uint8_t, 32>>& keys,
      const std::shared_ptr<LockedAccountSession>& session);
  std::vector<RegisteredScope> of_application(const ControllerKey& application);
  void name_game(std::uint64_t number, ScopeGameName name);
  // Drops a retired scope from the registry into the wait queue (or ends its journal when past
  // its grace); false while it has not retired.
  bool forget_retired(std::uint64_t number);
  std::vector<RegisteredScope> waiting_of_session_for_key(
      const std::array<std::uint8_t, 32>& key,
      const std::shared_ptr<LockedAccountSession>& session);
  void prune_wait_queue(std::chrono::steady_clock::time_point now);
  // The retiring scopes left once those that retired are pruned.
  std::uint64_t count_pending();
  std::size_t count();
  std::vector<RegisteredScope> registered();
  // The registered scopes, then the retiring ones: what the shutdown stops.
  std::vector<RegisteredScope> registered_and_retiring();
  void drop_retired();

 private:
  ScopeLane lane_;
  std::map<std::uint64_t, RegisteredScope> scopes_;
  std::vector<RegisteredScope> retiring_;
  std::deque<RegisteredScope> wait_queue_;  // oldest first, at most kMostWaitingScopes
};

// The service's application keys and the per-key slots handed to whoever holds them.
class ControllerKeys {
 public:
  void add(const ControllerKey& key);
  std::size_t count();
  std::shared_ptr<KeySlot> obtain_slot(const ControllerKey& key, std::set<std::string> names);

 private:
  ScopeLane lane_;
  std::set<ControllerKey> keys_;
  std::map<ControllerKey, std::weak_ptr<KeySlot>> slots_;
};

// The controller's own tasks and the retirements it was handed, which the shutdown and the
// activity summary wait on.
class ControllerTasks {
 public:
  // Drops the handles of tasks that have ended and keeps the new one.
  void spawn(ControllerTask task);
  void add_retirement(base::Broadcast<bool>::Receiver done);
  // The tasks still running and the retirements still open; saturating.
  std::uint64_t count_unfinished();
  // Every task handle, the table emptied.
  std::vector<ControllerTask> take_all();

 private:
  ScopeLane lane_;
  std::vector<ControllerTask> tasks_;
  std::vector<base::Broadcast<bool>::Receiver> retirements_;
};

// The controller's shutdown: admissions released first, then the observation gate, the scopes
// and the tasks, all within one budget.
class ControllerShutdown {
 public:
  ControllerShutdown(const ControllerInputs& inputs, ControllerScopes& scopes,
                     ControllerTasks& tasks)
      : inputs_(inputs), scopes_(scopes), tasks_(tasks) {}
  bool started() const { return started_.load(); }
  void run(ApplicationAdmissionTable& admissions, NativeObservationGate& gate);

 private:
  void release_admissions(ApplicationAdmissionTable& admissions, base::Clock::time_point deadline);
  // The numbers of the scopes that did not retire by `deadline`.
  std::vector<std::uint64_t> stop_scopes(base::Clock::time_point deadline);
  void end_tasks(base::Clock::time_point deadline);

  const ControllerInputs& inputs_;
  ControllerScopes& scopes_;
  ControllerTasks& tasks_;
  // Kept: a one-way flag the shutdown raises on the service's stop thread, which must not queue
  // behind a busy lane, and that the sessions' lane reads in the middle of its jobs.
  std::atomic<bool> started_{false};
};

// What the controller keeps per account session, its items, native Direct leases and stops in
// progress, and the stop of a session.
class ControllerSessions {
 public:
  ControllerSessions(const ControllerInputs& inputs, ControllerScopes& scopes,
                     ControllerTasks& tasks, const ControllerShutdown& shutdown)
      : inputs_(inputs), scopes_(scopes), tasks_(tasks), shutdown_(shutdown) {}
  void add_item(SessionItem item);
  // The live items of the binding of `digest`, each taken over (its live flag cleared).
  std::vector<SessionItem> take_over_digest(const std::array<std::uint8_t, 32>& digest);
  void add_native_lease(NativeLeaseEntry lease);
  std::vector<NativeLeaseEntry> take_native_leases(
      const std::shared_ptr<LockedAccountSession>& session);
  SessionStopWork begin_stop(const std::shared_ptr<LockedAccountSession>& session,
                             base::Broadcast<bool>::Receiver completion);
  base::Broadcast<bool>::Receiver stop(const std::shared_ptr<LockedAccountSession>& session);
  void stop_scopes(const std::shared_ptr<LockedAccountSession>& session,
                   ApplicationAdmissionTable& admissions);

 private:
  // The stop of `session` in progress, or none, `completion` then entered as it.
  std::optional<base::Broadcast<bool>::Receiver> enter_stop(
      const std::shared_ptr<LockedAccountSession>& session,
      base::Broadcast<bool>::Receiver completion);

  const ControllerInputs& inputs_;
  ControllerScopes& scopes_;
  ControllerTasks& tasks_;
  const ControllerShutdown& shutdown_;
  ScopeLane lane_;
  std::vector<SessionItem> items_;
  std::vector<NativeLeaseEntry> native_leases_;
  struct SessionStop {
    std::weak_ptr<LockedAccountSession> session;
    base::Broadcast<bool>::Receiver done;
  };
  std::vector<SessionStop> stops_;
};

// The binding in force for each credential digest, and the binding task that replaces it.
class ControllerBindings {
 public:
  ControllerBindings(ControllerSessions& sessions, ControllerTasks& tasks)
      : sessions_(sessions), tasks_(tasks) {}
  std::shared_ptr<const DigestBinding> find(const std::array<std::uint8_t, 32>& digest);
  base::Result<base::Broadcast<bool>::Receiver> start_task(
      const std::shared_ptr<LockedAccountSession>& session, ApplicationAdmissionTable& admissions);

 private:
  base::Broadcast<bool>::Receiver run_task(std::vector<SessionItem> records,
                                           const std::shared_ptr<LockedAccountSession>& session,
                                           std::optional<SessionBindingRecord> record,
                                           std::shared_ptr<const DigestBinding> found);

  ControllerSessions& sessions_;
  ControllerTasks& tasks_;
  ScopeLane lane_;
  std::map<std::array<std::uint8_t, 32>, std::shared_ptr<DigestBinding>> bindings_;
};

// The parts in the order they are built: each is given the ones it asks.
struct ControllerParts {
  explicit ControllerParts(const ControllerInputs& inputs)
      : shutdown(inputs, scopes, tasks),
        sessions(inputs, scopes, tasks, shutdown),
        bindings(sessions, tasks) {}
  ControllerScopes scopes;
  ControllerKeys keys;
  ControllerTasks tasks;
  ControllerShutdown shutdown;
  ControllerSessions sessions;
  ControllerBindings bindings;
};

}  // namespace quorvan::v1_client_service
