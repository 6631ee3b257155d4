#pragma once

// The router task of one selected game: its executables verified under two start permits, one
// native application scope published per verified executable, each scope's listener (and UDP)
// dispatcher started, the game marked ready, then the scopes' grants watched once a second. A
// run that ends with a failure is retried, held or ended by the restart policy.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "host_game_routers.hpp"
#include "host_quiet_wait.hpp"
#include "host_restart_policy.hpp"
#include "v1_client_service/gen2_failure_step.hpp"
#include "v1_client_service/scope_port.hpp"
#include "v1_client_service/scope_record.hpp"
#include "v1_client_service/service_error.hpp"

namespace quorvan::v1_client_service {

struct ScopePublicationPlan;  // scope_publication_records.hpp
struct UdpDispatchPlan;       // udp_dispatch.hpp

inline constexpr std::size_t kProcessStartPermits = 16;

// Stages a run's failures are tagged with, when they carry none yet (an executable's own
// verification tags its file failures as file validation, which the preparation's tag keeps).
namespace dispatch_stage {
// Also a fence lost on a scope.
inline constexpr Gen2FailureStep kVerifying = Gen2FailureStep::file_validation;
inline constexpr Gen2FailureStep kWaiting = Gen2FailureStep::publisher_timeout;
inline constexpr Gen2FailureStep kListener = Gen2FailureStep::serve;
// Also a scope failure seen by the monitor.
inline constexpr Gen2FailureStep kUdp = Gen2FailureStep::udp;
inline constexpr Gen2FailureStep kScopeStopped = Gen2FailureStep::scope_stopped;
inline constexpr Gen2FailureStep kPreparation = Gen2FailureStep::worker_panic;
inline constexpr Gen2FailureStep kPublication = Gen2FailureStep::start_timeout;
}  // namespace dispatch_stage

// One game's start record as the task reads it; the settings go to the steps unchanged.
struct DispatchRecord {
  std::string game_id;
  std::string game_name;
  std::vector<std::string> executables;
  // Records started together with this one, after it, in order.
  std::vector<DispatchRecord> companions;
  std::shared_ptr<const void> settings;
  // The UDP plan the record's UDP configuration yields; none: a listener only.
  std::shared_ptr<const UdpDispatchPlan> udp_plan;
  // The validated destination plans of the selection that started the game, one per family.
  std::vector<SharedDestinationPlan> destination_plans;
  // What each of the record's scopes is published with.
  std::shared_ptr<const ScopePublicationPlan> publication;
};

struct AutomaticDispatcherLimits {
  std::chrono::milliseconds start_permit{std::chrono::seconds(300)};
  std::chrono::milliseconds process_permit{std::chrono::seconds(60)};
  std::chrono::milliseconds verification{std::chrono::seconds(60)};
  std::chrono::milliseconds publication{std::chrono::seconds(60)};
  std::chrono::milliseconds grant_check{std::chrono::seconds(1)};
  // How long the monitor waits for a stopped scope's forced native sample.
  std::chrono::milliseconds native_sample{std::chrono::seconds(2)};
};

// What the task reaches outside itself.
struct AutomaticDispatcherSteps {
  // Verifies one executable of a record; blocks, so it runs on the blocking pool.
  std::function<base::Result<VerifiedExecutable, ServiceError>(const DispatchRecord&,
                                                               const std::string& path)>
      verify;
  // Publishes the executable's native application scope for the owner with the controller.
  std::function<boost::asio::awaitable<base::Result<std::shared_ptr<Gen2Scope>, ServiceError>>(
      const RoutingOwner&, const DispatchRecord&, const VerifiedExecutable&)>
      publish;
  // Start the scope's listener and UDP dispatcher tasks in the scope's own task group.
  // The listener's connections take their exits from the router's link.
  std::function<void(const DispatchRecord&, const std::shared_ptr<Gen2Scope>&,
                     const std::shared_ptr<GameRouterLink>&)>
      spawn_listener;
  // The UDP dispatcher chooses its exits through the router's link (none: every datagram
  // leaves through the route's own exit).
  std::function<void(const DispatchRecord&, const std::shared_ptr<Gen2Scope>&,
                     const std::shared_ptr<GameRouterLink>&)>
      spawn_udp;
  // Stops the scope and waits until the controller has retired it.
  std::function<boost::asio::awaitable<void>(std::shared_ptr<Gen2Scope>)> stop_and_retire;
  // Takes the scope's native status sample now, whatever its age; blocks. Without it the
  // self-stop report goes out with the samples the scope already holds.
  std::function<void(Gen2Scope&)> force_native_sample;
  // Whether the game runs now; blocks.
  std::function<base::Result<bool>()> game_running;
  // The game-file snapshot of the quiet wait; blocks (the real one when not given).
  SnapshotTaker take_snapshot;
  BlockingSpawner spawn_blocking;
  // Writes a game-setup event.
  std::function<void(std::uint32_t, std::string)> publish_event;
  AutomaticDispatcherLimits limits;
};

struct AutomaticDispatcherInputs {
  DispatchRecord record;
  RoutingOwner owner;
  // True, or its owner gone, stops the task.
  StopFlag::Receiver stop;
  std::shared_ptr<TaskPermits> start_permits;
  // Shared by every router task of the process.
  std::shared_ptr<TaskPermits> process_permits;
  GameRouterFlags flags;
  std::shared_ptr<base::Broadcast<std::string>::Sender> state;
  AutomaticDispatcherSteps steps;
  std::shared_ptr<GameRouterLink> link;  // the router's, shared with its scopes' UDP workers
};

// None when stopped, else the failure the task ended with. The router's waiting flags and its
// wait reason are cleared on every way out; `setup_ready` stays as the task left it. The
// executor must be a strand.
boost::asio::awaitable<std::optional<ServiceError>> automatic_dispatcher(
    AutomaticDispatcherInputs in);

}  // namespace quorvan::v1_client_service
