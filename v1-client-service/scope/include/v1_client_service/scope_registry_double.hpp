#pragma once

// A stand-in for the controller as the host holds it (`ScopeRegistry`), for the tests of the
// host's own code: it answers its queries from the scopes the test listed and what the test set,
// and records each call that asks it for scopes or to act on them, in call order with its
// arguments. It stops, retires and forgets nothing and reaches no driver: what those do to a
// scope is the controller's, tested in the scope wing. Each ask to stop an owner's entry scopes,
// to stop or retire a session, ends when the test says so. It has no lane: one thread at a time
// uses it, so a test reads it once the code that calls it has ended.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/channel.hpp"
#include "v1_client_service/host_flag_waits.hpp"
#include "v1_client_service/native_observation_gate.hpp"
#include "v1_client_service/registered_scope.hpp"
#include "v1_client_service/scope_direct_records.hpp"
#include "v1_client_service/scope_enrollment.hpp"
#include "v1_client_service/scope_port.hpp"
#include "v1_client_service/scope_record.hpp"

namespace quorvan::v1_client_service {

class ScopeRegistryDouble final : public ScopeRegistry {
 public:
  // One call as the registry heard it: the member's name and the arguments it names.
  struct Call {
    std::string what;
    std::shared_ptr<LockedAccountSession> session = {};
    std::set<ControllerKey> keys = {};
    std::uint64_t number = 0;
    bool operator==(const Call&) const = default;
  };
  std::vector<Call> calls;
  // Runs after each call is recorded, before the call answers: what a test makes happen meanwhile.
  std::function<void(const Call&)> on_call;

  // The registered scopes the queries answer from, in table order, and the wait queue's.
  std::vector<RegisteredScope> scopes;
  std::vector<RegisteredScope> waiting;

  // What the activity summary answers, and the shared count handed out. The count is the
  // interface's own type, and no strand can own it: the host's request task adds a unit on the
  // host's strand and a Direct lease's task gives it back on the lease's own, the summary only
  // reads the total, so there is no order for an owner to keep and a message per lease step would
  // only add a hand-off (`ScopeRegistry::shared_activity`). A stand-in handing out anything else
  // would not be the thing the host is written against.
  std::uint64_t activity = 0;
  std::shared_ptr<std::atomic<std::uint64_t>> pending =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  // The controller tasks handed over, and how many shutdowns were asked.
  std::vector<ControllerTask> tasks;
  std::size_t shutdowns = 0;
  ApplicationEnrollment enrollment;
  // The driver options taken, in call order.
  std::vector<std::pair<bool, bool>> driver_options;
  // The observation schedule: a permit is one of its own, so a test sees it given back.
  std::shared_ptr<NativeObservationGate> schedule = std::make_shared<NativeObservationGate>();
  // What an opening of a publisher answers.
  std::shared_ptr<ScopePublisher> publisher;
  // What every Direct lease start answers, and the starts it was handed in call order.
  base::Status lease_start;
  std::vector<DirectLeaseStart> leases_started;
  // The names given to scopes, in call order.
  std::vector<std::pair<std::uint64_t, std::string>> games_named;
  // What an ask to forget a retired scope answers.
  bool forgets = true;
  // What each stop and retirement of a session is heard through.
  base::Broadcast<bool>::Sender session_stopped{false};
  base::Broadcast<std::optional<bool>>::Sender session_retired{std::nullopt};
  // How many retirement tasks the host's starter ran.
  std::shared_ptr<std::size_t> retirement_tasks_run = std::make_shared<std::size_t>(0);
  // One end per stop of an owner's entry scopes, in call order: the stop ends once its end
  // turns true (or is dropped), or at once while `entry_stops_end` is set.
  std::vector<std::unique_ptr<base::Broadcast<bool>::Sender>> entry_stop_ends;
  bool entry_stops_end = false;

  std::uint64_t summarize_controller_activity() override { return activity; }
  // The same count every time, as the controller's: the host keeps and shares what it is given.
  std::shared_ptr<std::atomic<std::uint64_t>> shared_activity() const override { return pending; }
  void spawn_controller_task(ControllerTask task) override {
    record({"spawn_controller_task"});
    tasks.push_back(std::move(task));
  }
  void shut_down_controller() override {
    record({"shut_down_controller"});
    ++shutdowns;
  }
  ApplicationEnrollment& application_enrollment() override { return enrollment; }
  void take_driver_options(bool retiring_owner_detail, bool release_tolerant) override {
    driver_options.emplace_back(retiring_owner_detail, release_tolerant);
  }
  std::shared_ptr<NativeObservationGate> observation_schedule() const override { return schedule; }
  std::optional<NativeObservationPermit> try_observation_permit() override {
    if (!schedule->acquire().ok()) return std::nullopt;
    return NativeObservationPermit(schedule);
  }
  std::shared_ptr<ScopePublisher> open_publisher(std::shared_ptr<v1_gen2_control::NativeDevice>,
                                                 boost::asio::any_io_executor, BlockingSpawner,
                                                 std::shared_ptr<HostPort>) override {
    record({"open_publisher"});
    return publisher;
  }
  std::function<base::Status(DirectLeaseStart)> start_direct_leases(
      std::function<std::shared_ptr<v1_gen2_control::NativeDevice>()>,
      std::shared_ptr<HostPort>) override {
    record({"start_direct_leases"});
    return [this](DirectLeaseStart start) {
      leases_started.push_back(std::move(start));
      return lease_start;
    };
  }

  std::vector<RegisteredScope> scopes_of_session(
      const std::shared_ptr<LockedAccountSession>& session) override {
    record({"scopes_of_session", session});
    return matching([&](const RegisteredScope& s) { return s.session == session; });
  }
  std::vector<RegisteredScope> scopes_of_session_for_keys(
      const std::set<ControllerKey>& keys,
      const std::shared_ptr<LockedAccountSession>& session) override {
    record({"scopes_of_session_for_keys", session, keys});
    std::vector<RegisteredScope> found;
    for (const auto& key : keys) {
      for (auto& scope : matching([&](const RegisteredScope& s) {
             return s.session == session && s.application == key;
           })) {
        found.push_back(std::move(scope));
      }
    }
    return found;
  }
  std::vector<RegisteredScope> waiting_scopes_of_session_for_key(
      const ControllerKey& key, const std::shared_ptr<LockedAccountSession>& session) override {
    record({"waiting_scopes_of_session_for_key", session, {key}});
    std::vector<RegisteredScope> found;
    for (const auto& s : waiting) {
      if (s.session == session && s.application == key) found.push_back(s);
    }
    return found;
  }
  std::vector<RegisteredScope> live_scopes_of_application(
      const ControllerKey& application) override {
    record({"live_scopes_of_application", nullptr, {application}});
    // As the controller answers it: a scope stopping or retired is no longer live.
    return matching([&](const RegisteredScope& s) {
      return s.application == application && !scope_stopping(*s.scope) &&
             !(s.retired && s.retired.borrow());
    });
  }
  void name_scope_game(std::uint64_t number, ScopeGameName name) override {
    record({"name_scope_game", nullptr, {}, number});
    games_named.emplace_back(number, std::move(name.game));
  }
  bool forget_retired_scope(std::uint64_t number) override {
    record({"forget_retired_scope", nullptr, {}, number});
    return forgets;
  }
  void prune_scope_wait_queue(std::chrono::steady_clock::time_point) override {
    record({"prune_scope_wait_queue"});
  }

  void stop_session_scopes_for_keys(const std::set<ControllerKey>& keys,
                                    const std::shared_ptr<LockedAccountSession>& session) override {
    record({"stop_session_scopes_for_keys", session, keys});
  }
  base::Broadcast<bool>::Receiver stop_account_session(
      const std::shared_ptr<LockedAccountSession>& session) override {
    record({"stop_account_session", session});
    return session_stopped.subscribe();
  }
  // Runs one task through `start`, so that a test sees the host's starter was the one used.
  base::Broadcast<std::optional<bool>>::Receiver retire_account_session(
      const std::shared_ptr<LockedAccountSession>& session, BlockingSpawner,
      const SessionTaskStarter& start) override {
    record({"retire_account_session", session});
    if (start) start(count_retirement_task(retirement_tasks_run));
    return session_retired.subscribe();
  }
  // Recorded when asked, not when the stop first runs: the host's order is the one it asked in.
  boost::asio::awaitable<void> stop_entry_scopes(std::shared_ptr<LockedAccountSession> owner,
                                                 std::set<ControllerKey> keys) override {
    record({"stop_entry_scopes", owner, std::move(keys)});
    entry_stop_ends.push_back(std::make_unique<base::Broadcast<bool>::Sender>(entry_stops_end));
    return wait_scope_status_change(entry_stop_ends.back()->subscribe());
  }

 private:
  void record(Call call) {
    calls.push_back(call);
    // A copy, so that a hook may replace itself while it runs.
    if (auto hook = on_call) hook(call);
  }
  template <typename Keep>
  std::vector<RegisteredScope> matching(Keep keep) const {
    std::vector<RegisteredScope> found;
    for (const auto& s : scopes) {
      if (keep(s)) found.push_back(s);
    }
    return found;
  }
  static boost::asio::awaitable<void> count_retirement_task(std::shared_ptr<std::size_t> runs) {
    ++*runs;
    co_return;
  }
};

}  // namespace quorvan::v1_client_service
