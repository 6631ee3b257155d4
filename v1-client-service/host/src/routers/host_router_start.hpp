#pragma once

// How the host starts a game's router task: the automatic dispatcher over this build's steps,
// run in the task group of the actor that owns the router set. When the dispatcher ends with a
// failure, the router's failure cell and its two outcome flags record why.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/task_set.hpp"
#include "host_dispatcher.hpp"
#include "host_game_routers.hpp"
#include "host_router_retirement.hpp"
#include "v1_client_service/scope_port.hpp"
#include "v1_client_service/service_error.hpp"

namespace quorvan::v1_client_service {

// The router task's body: the dispatcher to its end; a failure goes into `failure` with
// `outcome_first` telling a previous owner still retiring (or a barrier pending) and
// `files_missing` the game's files gone.
boost::asio::awaitable<void> run_game_router(AutomaticDispatcherInputs in,
                                             std::shared_ptr<GameFailureCell> failure);

struct ScopeUdpRoad;  // udp_dispatch.hpp

// What the router tasks publish their scopes with and carry the scopes' connections over.
struct HostScopeRoad {
  // The publisher the road's scopes are published by, and the registry it was opened from,
  // which names each published scope's game and forgets the scope once it retired. A road
  // without both publishes nothing.
  std::shared_ptr<ScopePublisher> publisher;
  std::shared_ptr<ScopeRegistry> registry;
  // The handles every connection task shares (device, ticket clock, the route to a policy's
  // ingress, blocking pool); each scope adds the relay credentials of its plan's transport
  // context ("TCP relay credentials not available without an issued identity" without one), its
  // relay's name, its published policy, its targets and its owner's endpoint permits. None: no
  // listener starts ("TCP relay connections not available in this build").
  std::shared_ptr<const ScopeTcpContext> tcp;
  // What every scope's UDP worker shares (device, control-plane clock, relay trust, session
  // settings, blocking pool). None: a record's UDP plan starts no worker ("UDP dispatcher not
  // available in this build").
  std::shared_ptr<const ScopeUdpRoad> udp;
  // Where every scope's accept dispatcher and its connections run: the runtime's route lane,
  // whose one thread polls before it blocks, so a flow's game socket, native session and relay
  // connection share it. None: on the strand of the router that started the scope.
  std::optional<boost::asio::any_io_executor> flows;
  // What the road asks of the scope wing: its scopes' publication, their listeners, their
  // owners' endpoint permits and a scope's UDP sample taken fresh.
  std::shared_ptr<ScopePort> scope_port = scope_wing_port();
};

// The steps of the host: an executable is verified by fencing it and deriving its native
// identity on the blocking pool (the starter adds the check whether the game runs); with a
// road, each is published as its owner's native application scope, the scope's TCP accept
// dispatcher runs among its workers, and a scope is retired by stopping it and waiting for its
// retirement before the controller forgets it. Without a road publication fails with "native
// application publication not available in this build". A record's UDP plan starts the scope's
// UDP capture worker among its workers over the road's UDP handles; without them, or without a
// road, it fails with "UDP dispatcher not available in this build".
AutomaticDispatcherSteps host_dispatcher_steps(
    BlockingSpawner spawn_blocking, std::function<void(std::uint32_t, std::string)> publish_event,
    std::shared_ptr<const HostScopeRoad> road = {});

// Starts `body` in `tasks` (the owner's group, cancelled then drained at its stop; used only
// from the owner's strand). The handle's `finished` turns true at a normal end, or its sender
// goes when the group cancels the task; `abort` ends the body at its current wait.
ControllerTask start_group_task(base::TaskSet<bool>& tasks, boost::asio::awaitable<void> body);

// The router set's starter: each task runs `run_game_router` with `steps` in `tasks`, under the
// host's process permits; whether its game runs is read from the process table for the
// executables of its records.
GameRouterTaskStarter host_router_starter(std::shared_ptr<base::TaskSet<bool>> tasks,
                                          std::shared_ptr<TaskPermits> process_permits,
                                          AutomaticDispatcherSteps steps);

// The retirement drain's starter: each retired router's scope stop task in `tasks`.
EntryScopeStopStarter host_scope_stop_starter(std::shared_ptr<base::TaskSet<bool>> tasks,
                                              std::shared_ptr<ScopeRegistry> controller);

// The plans a command left for one principal's game routers: the owner and one entry per game.
struct RouterPlanUpdate {
  RoutingOwner owner;
  std::vector<GamePlanEntry> entries;
};

// The routers a command let go: the owner's routers of the principal's account whose game is
// not among `kept`, the games that stay selected (a Direct hands its game to the driver's lease).
struct RouterRetirement {
  RoutingOwner owner;
  std::set<std::string> kept;
};

// What the router set of every host actor shares with the whole host.
struct HostRouterShares {
  std::shared_ptr<ScopeRegistry> controller;
  std::shared_ptr<TaskPermits> game_task_permits = std::make_shared<TaskPermits>(kGameTaskPermits);
  std::shared_ptr<ApplicationHolds> application_holds = std::make_shared<ApplicationHolds>();
  std::shared_ptr<TaskPermits> process_permits =
      std::make_shared<TaskPermits>(kProcessStartPermits);
  BlockingSpawner spawn_blocking;
  // Starts each router's task; the automatic dispatcher over this build's steps when not given.
  GameRouterTaskStarter start_task;
  std::shared_ptr<const HostScopeRoad> road;
};

}  // namespace quorvan::v1_client_service
