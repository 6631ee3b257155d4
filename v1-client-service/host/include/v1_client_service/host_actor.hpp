#pragma once

// One host actor per principal: the entry it shares with the host's request handling, the
// routing work it hands to its command handler, and its task body.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/result.hpp"
#include "v1_client_service/principal_request.hpp"
#include "v1_client_service/service_error.hpp"

namespace quorvan::v1_data_plane::routing {
struct DestinationPlan;
}

namespace quorvan::v1_client_service {

// Shared by the host's principal table and the principal's actor.
struct PrincipalEntry {
  PrincipalEntry()
      : waker(std::make_shared<Waker>()),
        status(StatusSnapshot{}),
        retire(false),
        status_wanted(waker),
        resumed(waker),
        logged_off(waker) {}

  std::shared_ptr<Waker> waker;  // the actor's
  Broadcast<StatusSnapshot>::Sender status;
  Broadcast<bool>::Sender retire;
  WakeSignal status_wanted;
  WakeSignal resumed;
  WakeSignal logged_off;
  std::atomic<std::uint32_t> session_id{kNoSessionId};
  std::atomic<bool> busy{false};
  std::atomic<bool> idle{false};
};

struct HostRouterShares;
struct Gen2AccountBackend;
struct RouterPlanUpdate;
struct RouterRetirement;
struct GameRouterSet;
struct PendingPlanRequest;
struct ConfigurationSnapshot;
using SharedConfiguration = std::shared_ptr<const ConfigurationSnapshot>;

// The routing work of one principal's actor: running its commands with their account sessions,
// the session checks and stops, and its status publication.
class AccountRouting {
 public:
  virtual ~AccountRouting() = default;
  // One command of any variant but status: the acknowledgement data, or the failure.
  virtual base::Result<HostAcknowledgement, ServiceError> run_command(
      const PrincipalRequest& request) = 0;
  // The same for a command that awaits the backend, the blocking pool or timers; it runs on the
  // actor's strand. Routings whose commands never wait need not replace it.
  virtual boost::asio::awaitable<base::Result<HostAcknowledgement, ServiceError>>
  run_command_async(const PrincipalRequest& request);
  virtual std::size_t routing_account_count() const = 0;
  // On a power resume; the checks started.
  virtual std::size_t start_account_session_checks() = 0;
  // On a logoff of the principal's session.
  virtual void request_account_sessions_stop() = 0;
  // Takes out every ended account session; the accounts it retired, whose routers the actor
  // then detaches.
  virtual std::vector<std::shared_ptr<Gen2AccountBackend>> retire_stopped_account_sessions() = 0;
  // The status to publish now.
  virtual AccountRoutingStatus routing_status() const = 0;
  // The same, with the native status of each ready game's scopes read from the driver; routings
  // that read nothing there need not replace it.
  virtual boost::asio::awaitable<AccountRoutingStatus> read_routing_status();
  // The account session whose routers and setup outcomes the status reports; none: the status
  // reports none.
  virtual std::shared_ptr<Gen2AccountBackend> status_owner() const;
  // Ends every account session (shutdown).
  virtual void stop_local_account_sessions() = 0;
  // No game router of the principal still runs.
  virtual bool game_routers_idle() const = 0;
  // One maintenance step of the routers (configuration, retirements, plans, setups).
  virtual void maintain() = 0;
  // The plans the last command left for the principal's game routers; none when it left none.
  virtual std::unique_ptr<RouterPlanUpdate> take_router_plans();
  // The plans `owner`'s game routers choose from once the actor has taken the last command's
  // plans (a router the command kept keeps its own): the ones the owner's route refresh updates.
  virtual void keep_router_plans(
      const std::shared_ptr<Gen2AccountBackend>& owner,
      std::vector<std::shared_ptr<v1_data_plane::routing::DestinationPlan>> plans);
  // The routers the last command let go; none when it let none go. The actor retires them
  // before it answers the command.
  virtual std::unique_ptr<RouterRetirement> take_router_retirement();
  // The approved configuration changed or stopped being usable: every router of `set` is
  // retired, its games merged into `previous`, its owners' plans emptied; the new pending
  // request, planned against `configuration`.
  virtual PendingPlanRequest retire_all_game_routers(GameRouterSet& set,
                                                     SharedConfiguration configuration,
                                                     PendingPlanRequest previous);
  // Plans the request's owners again; what the pending plan slot holds then. A routing that
  // cannot plan keeps the request as it came.
  virtual boost::asio::awaitable<PendingPlanRequest> plan_account_routes(PendingPlanRequest request,
                                                                         GameRouterSet& set);
};

using CommandQueue = BoundedQueue<PrincipalRequest>;
inline constexpr std::size_t kCommandQueueCapacity = 8;
inline constexpr std::size_t kMostBatch = 8;

struct HostActorInputs {
  StopFlag::Receiver host_stop;
  AccountRouteKey key;
  CommandQueue::Receiver commands;
  std::shared_ptr<PrincipalEntry> entry;
  std::unique_ptr<AccountRouting> routing;
  Bytes16 service_epoch{};
  std::function<bool()> dispatcher_stopped;
  // What the actor's game router set shares with the host; none: the actor keeps no routers.
  std::shared_ptr<const HostRouterShares> routers = {};
  // The host's configuration snapshots and whether one is still usable; without them the actor
  // re-plans nothing when the configuration changes.
  Broadcast<SharedConfiguration>::Receiver configuration = {};
  std::function<bool(const SharedConfiguration&)> configuration_usable = {};
  // Where the game routers' tasks run; none: over the actor's own executor. An actor started on
  // a request pipe's lane keeps its routers on the shared workers.
  boost::asio::any_io_executor routers_on = {};
};

// For each command of a batch: none, or the position of the later command that replaces it. Only
// selections with an empty game list supersede and are superseded.
std::vector<std::optional<std::size_t>> compute_superseded_by(
    const std::vector<const api_types::V1Gen2ClientCommand*>& batch);

// The actor's task body, a coroutine on the actor's own strand: when it ended because it closed
// its queue, the requests still queued.
boost::asio::awaitable<std::optional<std::vector<PrincipalRequest>>> run_host_actor(
    HostActorInputs inputs);

}  // namespace quorvan::v1_client_service
