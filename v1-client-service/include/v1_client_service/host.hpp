#pragma once

// The host's front door: the principal table with one actor per principal, the requests parked
// while a principal retires to make room, the status task, the periodic step and the system
// events passed on to the actors. Everything here but the status task runs on the main loop's
// task and never waits.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "v1_client_service/host_actor.hpp"
#include "v1_client_service/principal_request.hpp"
#include "v1_client_service/service_error.hpp"

namespace quorvan::v1_client_service {

inline constexpr std::size_t kMostPrincipals = 8;
inline constexpr std::size_t kMostDeferredRequests = 32;

// A finished host actor: its normal result, or the failure that ended it.
struct ActorEnd {
  std::uint64_t task_id = 0;
  std::variant<std::optional<std::vector<PrincipalRequest>>, std::string> outcome;
};

// The host actor set: tasks on their own threads; each notifies the main loop when it ends.
class HostActorSet {
 public:
  explicit HostActorSet(std::shared_ptr<Waker> loop_waker) : waker_(std::move(loop_waker)) {}
  ~HostActorSet();
  HostActorSet(const HostActorSet&) = delete;
  HostActorSet& operator=(const HostActorSet&) = delete;

  using Body = std::function<std::optional<std::vector<PrincipalRequest>>()>;
  std::uint64_t spawn(Body body);
  bool empty() const { return tasks_.empty(); }
  std::size_t size() const { return tasks_.size(); }
  // A task that has ended, removed from the set.
  std::optional<ActorEnd> take_finished();
  // Waits until every task has ended or `until`; the ends taken.
  std::vector<ActorEnd> drain_until(Clock::time_point until);

 private:
  struct Task {
    std::thread thread;
    std::mutex mutex;
    bool done = false;
    std::optional<ActorEnd> end;
  };
  std::shared_ptr<Waker> waker_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::shared_ptr<Task>> tasks_;
};

struct PrincipalRow {
  CommandQueue::Sender commands;
  std::shared_ptr<PrincipalEntry> entry;
  std::uint64_t last_use = 0;
};

// What starts the actor of a new principal (the host's shared handles are in the closure).
using ActorStarter = std::function<std::optional<std::vector<PrincipalRequest>>(
    AccountRouteKey, CommandQueue::Receiver, std::shared_ptr<PrincipalEntry>)>;

struct HostRecord {
  HostRecord(std::shared_ptr<Waker> loop_waker, Bytes16 epoch, ActorStarter starter)
      : service_epoch(epoch), start_actor(std::move(starter)), actors(std::move(loop_waker)) {}

  std::optional<AccountRouteKey> retiring_principal;
  std::vector<std::pair<AccountRouteKey, PrincipalRequest>> deferred_requests;
  std::map<AccountRouteKey, PrincipalRow> principals;
  std::uint64_t use_counter = 0;
  std::unordered_map<std::uint64_t, AccountRouteKey> actor_keys;
  Bytes16 service_epoch{};
  ActorStarter start_actor;
  HostActorSet actors;  // last: its tasks end before the rest goes
};

void handle_principal_request(HostRecord& host, PrincipalRequest request);
void handle_request_input(HostRecord& host, ActorEnd end);
// kind 0: PowerResume; kind 1: SessionLogoff of `session_id`. How many signals were raised.
std::size_t notify_principals_of_system_event(HostRecord& host, std::uint8_t kind,
                                              std::uint32_t session_id);
void run_host_periodic_step(HostRecord& host, Clock::time_point now = Clock::now());

// Nothing when false; otherwise writes the warning event and returns EpochPoisoned.
std::optional<ServiceError> log_native_epoch_poisoned(bool stopped);

// The status task: answers one status request from the principal's snapshot.
inline constexpr auto kFreshStatusWait = std::chrono::seconds(1);
void answer_status_request(PrincipalRequest request, std::shared_ptr<PrincipalEntry> entry,
                           Bytes16 epoch);

}  // namespace quorvan::v1_client_service
