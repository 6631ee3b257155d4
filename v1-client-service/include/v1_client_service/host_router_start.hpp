#pragma once

// How the host starts a game's router task: the automatic dispatcher over this build's steps,
// run in the task group of the actor that owns the router set. When the dispatcher ends with a
// failure, the router's failure cell and its two outcome flags record why.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/task_set.hpp"
#include "v1_client_service/host_dispatcher.hpp"
#include "v1_client_service/host_game_routers.hpp"
#include "v1_client_service/service_error.hpp"

namespace quorvan::v1_client_service {

// The stage a failure carries no stage for.
inline constexpr std::uint8_t kUnstagedSetupStep = 99;

// A failure as a game's setup outcome keeps it: its stage (99 when it carries none), its Win32
// and NTSTATUS codes.
GameSetupFailure probe_failure(const ServiceError& failure);

// The router task's body: the dispatcher to its end; a failure goes into `failure` with
// `outcome_first` telling a previous owner still retiring (or a barrier pending) and
// `files_missing` the game's files gone.
boost::asio::awaitable<void> run_game_router(AutomaticDispatcherInputs in,
                                             std::shared_ptr<GameFailureCell> failure);

// The steps of this build: an executable is verified by fencing it and deriving its native
// identity on the blocking pool, and whether the game runs is read from the process table. No
// scope is published yet: publication fails with "native application publication not available
// in this build", so a run never reaches the listener and UDP starts, which fail the same way
// ("... dispatcher not available in this build") should one be asked for.
AutomaticDispatcherSteps host_dispatcher_steps(
    BlockingSpawner spawn_blocking, std::function<void(std::uint32_t, std::string)> publish_event);

// The router set's starter: each task runs `run_game_router` with `steps` in `tasks` (the
// owner's group, cancelled then drained at its stop), under the host's process permits. The
// handle's `finished` turns true at the end, or its sender goes when the group cancels the
// task; `abort` ends the dispatcher at its current wait.
GameRouterTaskStarter host_router_starter(std::shared_ptr<base::TaskSet<bool>> tasks,
                                          std::shared_ptr<TaskPermits> process_permits,
                                          AutomaticDispatcherSteps steps);

}  // namespace quorvan::v1_client_service
