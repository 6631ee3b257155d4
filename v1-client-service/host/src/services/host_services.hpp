#pragma once

// What the host main loop opens before it runs and serves beside the host: the protected install
// store and its withdrawal watcher, the protected service inputs and their approved-configuration
// updates, the driver connection, the request pipe, the runtime pipe and its completion observer,
// and the scope controller. Kept behind one interface so that each can be replaced as its
// subsystem arrives.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/result.hpp"
#include "host_configuration_fetch.hpp"
#include "platform/ipc/named_pipe.hpp"
#include "protected_inputs.hpp"
#include "v1_client_service/host_actor.hpp"
#include "v1_client_service/host_sync.hpp"
#include "v1_client_service/native_runtime.hpp"
#include "v1_client_service/service_error.hpp"
#include "v1_gen2_control/io_error.hpp"

namespace quorvan::v1_client_service {

class ScopeRegistry;
struct NativeObservationHealth;

// The shared parts of the protected service inputs that the host's actors plan with: a copy of
// the live configuration view (its cells and tables are shared, so a copy is cheap), replaced
// whole when a newer configuration is committed.
struct ConfigurationSnapshot {
  std::uint64_t generation = 0;  // the sequence of the approved configuration in force
  std::shared_ptr<const v1_data_plane::ConfigurationView> view = {};
};

// The snapshot's configuration is still the one in force and not expired.
bool configuration_usable(const std::shared_ptr<const ConfigurationSnapshot>& snapshot);

// How a watched source of the main loop ended: with a failure, or without one.
using SourceEnd = std::optional<ServiceError>;

class HostServices {
 public:
  virtual ~HostServices() = default;
  virtual base::Result<void, ServiceError> open_protected_install_store() = 0;
  virtual base::Result<std::shared_ptr<const ConfigurationSnapshot>, ServiceError>
  load_protected_service_inputs() = 0;
  // Where the configuration fetch task downloads from; none when no backend is configured.
  virtual std::optional<v1_data_plane::DownloadSettings> configuration_source() = 0;
  // Whether the running configuration changed; the new snapshot when it did.
  virtual base::Result<std::shared_ptr<const ConfigurationSnapshot>, ServiceError>
  commit_approved_configuration(const std::vector<std::uint8_t>& body) = 0;
  // The driver connection; a driver not ready yet is waited for until `stop`.
  virtual base::Result<std::shared_ptr<NativeRuntime>, NativeStartFailure> start_native_runtime(
      const StopFlag::Receiver& stop) = 0;
  virtual base::Result<platform::NamedPipeServer, v1_gen2_control::IoError>
  create_request_pipe_instance(bool first) = 0;
  virtual base::Result<void, ServiceError> open_runtime_pipe_server() = 0;
  // None while the watch runs; its end once it has ended.
  virtual std::optional<SourceEnd> poll_installation_withdrawal() = 0;
  // The runtime pipe's completion observer over the first instance that
  // open_runtime_pipe_server made; it answers clients on the blocking pool through
  // `spawn_blocking`, and tells `health` of each native observation. None when it ended for
  // `stop`, else its failure.
  virtual boost::asio::awaitable<std::optional<ServiceError>> completion_observer(
      StopFlag::Receiver stop, std::function<bool(std::function<void()>)> spawn_blocking,
      std::shared_ptr<NativeObservationHealth> health) = 0;
  // Live scopes, workers and pending items of the controller; 0 means idle.
  virtual std::size_t summarize_controller_activity() = 0;
  // Stops every scope, within its own deadline.
  virtual void shut_down_controller() = 0;
  // The controller the actors' game routers publish their scopes with; none: no routers.
  virtual std::shared_ptr<ScopeRegistry> scope_controller() { return nullptr; }
  // The routing work of one principal's actor; its blocking jobs go to `spawn_blocking`.
  virtual std::unique_ptr<AccountRouting> account_routing(
      const AccountRouteKey& key, std::function<bool(std::function<void()>)> spawn_blocking) = 0;
};

// The services of this build: the protected install store and the protected service inputs of
// the installation (with the built-in trust anchor, the system clocks and the credential store),
// their withdrawal watch and configuration commits, the runtime pipe's completion observer and
// the scope controller. The service's own process identity, the recovery program's verification
// and the backend API host are not part of this build: each fails with its own text.
std::unique_ptr<HostServices> unavailable_host_services();

// The same services with the protected inputs loaded in the given context.
using ProtectedInputsContextSource =
    std::function<base::Result<ProtectedInputsContext>()>;
std::unique_ptr<HostServices> installed_host_services(ProtectedInputsContextSource context);

// The services the normal run uses; a program may put others in place before the run starts.
using HostServicesFactory = std::function<std::unique_ptr<HostServices>()>;
void use_host_services(HostServicesFactory factory);
std::unique_ptr<HostServices> make_host_services();

}  // namespace quorvan::v1_client_service
