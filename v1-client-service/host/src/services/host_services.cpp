#include "host_services.hpp"

#include <atomic>
#include <mutex>
#include <optional>

#include "api_types/demo_loopback.hpp"
#include "base/try.hpp"
#include "gen2_request_task.hpp"
#include "host_completion_observer.hpp"
#include "host_withdrawal_watch.hpp"
#include "platform/model/event_log.hpp"
#include "precommit_native_exchange.hpp"
#include "route_service_host_port.hpp"
#include "quorvan_enrollment/recovery/recovery_member.hpp"
#include "quorvan_migration/store/store_snapshot.hpp"
#include "v1_client_service/backend_host.hpp"
#include "v1_client_service/issued_identity_attachment.hpp"
#include "v1_client_service/runtime_pipe.hpp"
#include "v1_client_service/scope_port.hpp"
#include "v1_client_service/service_event_log.hpp"
#include "v1_gen2_control/request_pipe.hpp"

namespace quorvan::v1_client_service {

namespace {

// The issued identity selected when the protected inputs were loaded; none before that, or
// when the installation has none. Set whole once, read by every principal's request tasks. Not a
// strand: those reads are plain calls inside their steps, on every lane, and never wait.
struct IssuedIdentityCell {
  std::atomic<std::shared_ptr<const std::optional<SharedIssued>>> issued;
};

// The API host the installation names; none in the release build, whose account commands then
// fail with kBackendUnconfigured.
std::optional<backend_client::Endpoint> installation_backend() {
  auto endpoint = installed_backend_endpoint();
  if (!endpoint.ok()) return std::nullopt;
  // Only a demo installation names one, on loopback, and its road's relays and the game's
  // destination are there too; the release build cannot allow them.
  if (!api_types::allow_demo_loopback_routes().ok()) return std::nullopt;
  return std::move(endpoint).value();
}

Gen2HostInputs host_inputs(
    std::shared_ptr<ScopeRegistry> controller,
    std::function<std::shared_ptr<v1_gen2_control::NativeDevice>()> native_device,
    std::shared_ptr<const ServiceConfigurationCell> configuration,
    const std::optional<backend_client::Endpoint>& backend,
    std::shared_ptr<IssuedIdentityCell> identity) {
  Gen2HostInputs inputs;
  if (backend) inputs.backend = std::make_shared<const backend_client::Client>(*backend);
  inputs.controller = std::move(controller);
  inputs.issued_identity = [identity = std::move(identity)]() -> std::optional<SharedIssued> {
    auto issued = identity->issued.load();
    if (!issued) return std::nullopt;
    return *issued;
  };
  inputs.native_device = std::move(native_device);
  inputs.selection_source = service_selection_source(std::move(configuration));
  inputs.start_direct_lease =
      inputs.controller->start_direct_leases(inputs.native_device, route_service_host_port());
  // The credentials host is the machine's service manager, Gen2Host's own default.
  return inputs;
}

using HeldRecoveryMember = std::shared_ptr<const quorvan_enrollment::VerifiedRecoveryMember>;

// The recovery program proved against the release record the store vouches for, held open for
// as long as the holder lives.
base::Result<HeldRecoveryMember, MigrationError> open_verified_recovery_program(
    const quorvan_enrollment::Digest32& release_record) {
  quorvan_enrollment::FailureCodeCell cell;
  auto member = quorvan_enrollment::open_verified_recovery_member(release_record, cell);
  QUORVAN_TRY(member);
  return std::make_shared<const quorvan_enrollment::VerifiedRecoveryMember>(
      std::move(member).value());
}

// The recovery program the completion observer holds open, once it has opened it: every answer
// re-checks it, and the installation policy is asked for its image. Set whole by the observer,
// read by the blocking jobs that answer runtime pipe clients. Not a strand: those jobs read it on
// pool threads in the middle of an answer, where they cannot await one.
struct RecoveryRecheck {
  std::atomic<HeldRecoveryMember> member;
};

boost::asio::awaitable<std::optional<ServiceError>> observer_not_started() {
  co_return ServiceError::message("runtime pipe server not open");
}

class InstalledHostServices : public HostServices {
 public:
  explicit InstalledHostServices(ProtectedInputsContextSource context)
      : context_(std::move(context)) {}

  // The committed store is proved once and its snapshot held for the whole run, so no opening
  // for update can change it underneath the service.
  base::Result<void, ServiceError> open_protected_install_store() override {
    auto snapshot = migration::open_protected_install_store();
    if (!snapshot.ok()) return base::fail(ServiceError::of(snapshot.error()));
    store_ = std::make_shared<const migration::ProtectedStoreSnapshot>(std::move(snapshot).value());
    return {};
  }
  base::Result<std::shared_ptr<const ConfigurationSnapshot>, ServiceError>
  load_protected_service_inputs() override {
    auto context = context_();
    if (!context.ok()) return base::fail(ServiceError::message(context.error().message));
    auto loaded = v1_client_service::load_protected_service_inputs(context.value());
    if (!loaded.ok()) return base::fail(ServiceError::message(loaded.error().message));
    clocks_ = context.value().clocks;
    ServiceInputs attached;
    if (loaded->identity) {
      auto selected = attach_issued_identity(std::move(attached), loaded->identity->issued);
      if (!selected.ok()) return base::fail(ServiceError::message(selected.error().message));
      attached = std::move(selected).value();
    }
    issued_->issued.store(
        std::make_shared<const std::optional<SharedIssued>>(std::move(attached.issued_identity)));
    // The inputs (and the open handles of their files) live as long as the run.
    inputs_.emplace(std::move(loaded).value());
    auto view = std::make_shared<const v1_data_plane::ConfigurationView>(inputs_->view);
    configuration_->replace(view);
    return std::make_shared<const ConfigurationSnapshot>(
        ConfigurationSnapshot{view->sequence, std::move(view)});
  }
  // Without an API host (the release build) nothing is downloaded and the configuration in
  // force stays.
  std::optional<v1_data_plane::DownloadSettings> configuration_source() override {
    if (!backend_) return std::nullopt;
    v1_data_plane::DownloadSettings settings;
    settings.backend = *backend_;
    return settings;
  }
  base::Result<std::shared_ptr<const ConfigurationSnapshot>, ServiceError>
  commit_approved_configuration(const std::vector<std::uint8_t>& body) override {
    if (!inputs_) return base::fail(ServiceError::message("protected service inputs not loaded"));
    const std::string_view envelope(reinterpret_cast<const char*>(body.data()), body.size());
    auto committed = v1_data_plane::commit_approved_configuration(
        inputs_->stable, inputs_->view, envelope, clocks_,
        [](std::uint32_t id, const std::string& text) {
          // A warning that cannot be written does not change the commit.
          (void)write_service_event_log(platform::event_type::kWarning, id, text);
        });
    if (!committed.ok()) return base::fail(ServiceError::message(committed.error().message));
    if (committed.value() == v1_data_plane::CommitOutcome::Unchanged) {
      return std::shared_ptr<const ConfigurationSnapshot>{};
    }
    auto view = std::make_shared<const v1_data_plane::ConfigurationView>(inputs_->view);
    configuration_->replace(view);
    return std::make_shared<const ConfigurationSnapshot>(
        ConfigurationSnapshot{view->sequence, std::move(view)});
  }
  // The driver connection is the contract check's: its two options belong to the controller,
  // which starts no application before the connection is up.
  base::Result<std::shared_ptr<NativeRuntime>, NativeStartFailure> start_native_runtime(
      const StopFlag::Receiver& stop) override {
    auto checked = check_public_native_contract(kNativeEnrollmentMode, stop);
    if (!checked.ok()) return base::fail(std::move(checked).error());
    controller_->take_driver_options(checked->retiring_owner_detail, checked->release_tolerant);
    // The completion exchange reads the driver's evidence through this run's connection.
    native_.store(checked->native);
    return checked->native;
  }
  base::Result<platform::NamedPipeServer, v1_gen2_control::IoError> create_request_pipe_instance(
      bool first) override {
    return v1_gen2_control::create_gen2_pipe_instance(first);
  }
  base::Result<void, ServiceError> open_runtime_pipe_server() override {
    auto first = v1_client_service::open_runtime_pipe_server();
    if (!first.ok()) return base::fail(ServiceError::of(first.error()));
    first_runtime_instance_.emplace(std::move(first).value());
    return {};
  }
  // The watch starts with the run phase, at the first poll, over the store opened at start.
  std::optional<SourceEnd> poll_installation_withdrawal() override {
    if (!store_) return SourceEnd(ServiceError::message("protected install store not open"));
    const auto now = base::Clock::now();
    if (!withdrawal_) {
      withdrawal_.emplace(
          [this] { return migration::verify_store_file_identities(*store_); }, now);
    }
    auto ended = withdrawal_->poll(now);
    if (!ended) return std::nullopt;
    return SourceEnd(std::move(*ended));
  }
  boost::asio::awaitable<std::optional<ServiceError>> completion_observer(
      StopFlag::Receiver stop, std::function<bool(std::function<void()>)> spawn_blocking,
      std::shared_ptr<NativeObservationHealth> health) override {
    if (!store_ || !first_runtime_instance_) return observer_not_started();
    auto controller = controller_;
    auto context = std::make_shared<RuntimeCompletionContext>();
    context->installation = store_->installation();
    const auto& binding = store_->binding();
    context->binding = {binding.transaction, binding.sequence, binding.boot, binding.candidate};
    context->live_scopes = [controller] { return controller->summarize_controller_activity(); };
    context->observation_permit = [controller] { return controller->try_observation_permit(); };
    context->verify_store = [store = store_] {
      return migration::verify_store_file_identities(*store);
    };
    auto recovery = std::make_shared<RecoveryRecheck>();
    context->collect_native = [this, recovery, installation = store_->installation()]()
        -> base::Result<NativeEvidence, MigrationError> {
      const std::shared_ptr<NativeRuntime> native = native_.load();
      const HeldRecoveryMember member = recovery->member.load();
      if (!member) return base::fail(MigrationError::Untrusted);
      return collect_native_evidence(native ? native->device : nullptr, installation, *member);
    };
    context->health = std::move(health);
    context->recheck_recovery = [recovery]() -> base::Result<void, MigrationError> {
      const HeldRecoveryMember member = recovery->member.load();
      if (!member) return base::fail(MigrationError::Untrusted);
      return quorvan_enrollment::recheck_verified_recovery_member(*member);
    };
    CompletionObserverInputs in{
        std::move(*first_runtime_instance_),
        std::move(stop),
        context->verify_store,
        [candidate = binding.candidate, recovery]() -> base::Result<StoreVerify, MigrationError> {
          auto opened = open_verified_recovery_program(candidate);
          if (!opened.ok()) return base::fail(opened.error());
          recovery->member.store(opened.value());
          return StoreVerify([held = opened.value()] {
            return quorvan_enrollment::recheck_verified_recovery_member(*held);
          });
        },
        [] { return create_runtime_pipe_instance(false); },
        // The client's own failures never reach the observer.
        [context](platform::NamedPipeServer& pipe) {
          (void)serve_runtime_completion_request(pipe, *context);
        },
        std::move(spawn_blocking)};
    first_runtime_instance_.reset();
    return precommit_completion_observer(std::move(in));
  }
  std::size_t summarize_controller_activity() override {
    return static_cast<std::size_t>(controller_->summarize_controller_activity());
  }
  void shut_down_controller() override {
    controller_->shut_down_controller();
    // Nothing is handed to the runtime's pool once the controller is down.
    blocking_->lane.call([cell = blocking_.get()] { cell->spawn = {}; });
  }
  std::shared_ptr<ScopeRegistry> scope_controller() override { return controller_; }
  std::unique_ptr<AccountRouting> account_routing(
      const AccountRouteKey& key, std::function<bool(std::function<void()>)> spawn_blocking) override {
    blocking_->lane.call([cell = blocking_.get(), &spawn_blocking] {
      if (!cell->spawn) cell->spawn = spawn_blocking;
    });
    return gen2_account_routing(gen2_host_, key, std::move(spawn_blocking));
  }

 private:
  ProtectedInputsContextSource context_;
  // The controller's blocking jobs go to the pool the actors were given (one runtime, one pool).
  struct SpawnerCell {
    // Owns `spawn`: the controller hands jobs over from whatever thread it runs on, and a job
    // must not reach a pool the shutdown has already let go.
    ScopeLane lane;
    std::function<bool(std::function<void()>)> spawn;
  };
  std::shared_ptr<SpawnerCell> blocking_ = std::make_shared<SpawnerCell>();
  // Its shutdown gives each admission back through the driver that granted it.
  std::shared_ptr<ScopeRegistry> controller_ = scope_wing_port()->open_registry(
      [cell = blocking_](std::function<void()> job) {
        return cell->lane.call(
            [&cell, &job] { return cell->spawn && cell->spawn(std::move(job)); });
      },
      kControllerShutdownBudget);
  // What the selections resolve against: the configuration loaded at start, then each commit.
  std::shared_ptr<ServiceConfigurationCell> configuration_ =
      std::make_shared<ServiceConfigurationCell>();
  // Read once: the installer's setting does not change while the service runs.
  std::optional<backend_client::Endpoint> backend_ = installation_backend();
  std::shared_ptr<IssuedIdentityCell> issued_ = std::make_shared<IssuedIdentityCell>();
  // The request tasks of every principal share it.
  std::shared_ptr<Gen2Host> gen2_host_ = std::make_shared<Gen2Host>(host_inputs(
      controller_, [this] { return native_device(); }, configuration_, backend_, issued_));
  // Shared with the blocking jobs that answer runtime pipe clients, which may end after the run.
  std::shared_ptr<const migration::ProtectedStoreSnapshot> store_;
  std::optional<InstallationWithdrawalWatch> withdrawal_;
  std::optional<platform::NamedPipeServer> first_runtime_instance_;
  std::shared_ptr<v1_gen2_control::NativeDevice> native_device() {
    auto native = native_.load();
    return native ? native->device : nullptr;
  }
  // Set whole once the driver connection is up; read by request tasks and blocking jobs. Not a
  // strand: blocking jobs reach the device in the middle of their calls, where they cannot await.
  std::atomic<std::shared_ptr<NativeRuntime>> native_;
  std::optional<ProtectedServiceInputs> inputs_;
  v1_data_plane::ServiceClocks clocks_;
};

// Chosen once by a program's `main` before the service's thread starts (its start orders the
// choice before the read), so it needs no lock.
HostServicesFactory& factory() {
  static HostServicesFactory chosen = [] { return unavailable_host_services(); };
  return chosen;
}

}  // namespace

bool configuration_usable(const std::shared_ptr<const ConfigurationSnapshot>& snapshot) {
  return snapshot && snapshot->view &&
         v1_data_plane::ensure_configuration_current(*snapshot->view, base::Clock::now()).ok();
}

std::unique_ptr<HostServices> unavailable_host_services() {
  return installed_host_services(ProtectedInputsContext::production);
}

std::unique_ptr<HostServices> installed_host_services(ProtectedInputsContextSource context) {
  return std::make_unique<InstalledHostServices>(std::move(context));
}

void use_host_services(HostServicesFactory chosen) {
  factory() = std::move(chosen);
}

std::unique_ptr<HostServices> make_host_services() {
  return factory()();
}

}  // namespace quorvan::v1_client_service
