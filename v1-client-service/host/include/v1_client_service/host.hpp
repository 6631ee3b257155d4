#pragma once

// The host's front door: the principal table with one actor per principal, the requests parked
// while a principal retires to make room, the status task, the periodic step and the system
// events passed on to the actors. Everything here but the actors and the status tasks runs on
// the main loop's task and never waits.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/task_set.hpp"
#include "v1_client_service/host_actor.hpp"
#include "v1_client_service/principal_request.hpp"
#include "v1_client_service/principal_status.hpp"
#include "v1_client_service/service_error.hpp"

namespace quorvan::v1_client_service {

inline constexpr std::size_t kMostPrincipals = 8;
inline constexpr std::size_t kMostDeferredRequests = 32;

// The host actor set: each actor a coroutine on its own strand; each end notifies the main
// loop. An end holds the actor's normal result, or the failure that ended it.
using ActorResult = std::optional<std::vector<PrincipalRequest>>;
using HostActorSet = base::TaskSet<ActorResult>;
using ActorEnd = HostActorSet::End;

// The status tasks: one coroutine per status request; the loop takes their ends.
struct StatusAnswered {};
using StatusTaskSet = base::TaskSet<StatusAnswered>;

struct PrincipalRow {
  CommandQueue::Sender commands;
  std::shared_ptr<PrincipalEntry> entry;
  std::uint64_t last_use = 0;
};

// What starts the actor of a new principal (the host's shared handles are in the closure).
using ActorStarter = std::function<boost::asio::awaitable<ActorResult>(
    AccountRouteKey, CommandQueue::Receiver, std::shared_ptr<PrincipalEntry>)>;

struct HostRecord {
  // The host's tasks run on strands of `executor`; their ends notify `loop_waker`.
  // `published`: where the principal table is published for the request pipe's connections.
  HostRecord(const boost::asio::any_io_executor& executor, const std::shared_ptr<Waker>& loop_waker,
             Bytes16 epoch, ActorStarter starter,
             std::shared_ptr<PrincipalDirectory> published = std::make_shared<PrincipalDirectory>())
      : directory(std::move(published)),
        service_epoch(epoch),
        start_actor(std::move(starter)),
        status_tasks(executor, loop_waker),
        actors(executor, loop_waker) {}

  std::optional<AccountRouteKey> retiring_principal;
  std::vector<std::pair<AccountRouteKey, PrincipalRequest>> deferred_requests;
  std::map<AccountRouteKey, PrincipalRow> principals;
  // The principals as the connections see them (listed as rows are made, unlisted as they go),
  // and the use order that rows and the status answers given beside the host share.
  std::shared_ptr<PrincipalDirectory> directory;
  std::unordered_map<std::uint64_t, AccountRouteKey> actor_keys;
  Bytes16 service_epoch{};
  ActorStarter start_actor;
  StatusTaskSet status_tasks;
  HostActorSet actors;  // last: its tasks end before the rest goes
};

void handle_principal_request(HostRecord& host, PrincipalRequest request);
void handle_request_input(HostRecord& host, ActorEnd end);
// Empties the principal table and its directory (the host's stop).
void forget_principals(HostRecord& host);
// kind 0: PowerResume; kind 1: SessionLogoff of `session_id`. How many signals were raised.
std::size_t notify_principals_of_system_event(HostRecord& host, std::uint8_t kind,
                                              std::uint32_t session_id);
void run_host_periodic_step(HostRecord& host, Clock::time_point now = Clock::now());

// Nothing when false; otherwise writes the warning event and returns EpochPoisoned.
std::optional<ServiceError> log_native_epoch_poisoned(bool stopped);

// The status task: answers one status request from the principal's snapshot.
boost::asio::awaitable<StatusAnswered> answer_status_request(PrincipalRequest request,
                                                             std::shared_ptr<PrincipalEntry> entry,
                                                             Bytes16 epoch);

}  // namespace quorvan::v1_client_service
