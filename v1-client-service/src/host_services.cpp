#include "v1_client_service/host_services.hpp"

#include <mutex>
#include <optional>

#include "quorvan_migration/store_snapshot.hpp"
#include "v1_client_service/gen2_controller.hpp"
#include "v1_client_service/gen2_request_task.hpp"
#include "v1_gen2_control/request_pipe.hpp"

namespace quorvan::v1_client_service {

namespace {

base::Result<void, ServiceError> unavailable(const char* what) {
  return base::fail(ServiceError::message(std::string(what) + " not available in this build"));
}

class UnavailableHostServices : public HostServices {
 public:
  explicit UnavailableHostServices(ProtectedInputsContextSource context)
      : context_(std::move(context)) {}

  // The committed store is proved once and its snapshot held for the whole run, so no opening
  // for update can change it underneath the service.
  base::Result<void, ServiceError> open_protected_install_store() override {
    auto snapshot = migration::open_protected_install_store();
    if (!snapshot.ok()) return base::fail(ServiceError::of(snapshot.error()));
    store_.emplace(std::move(snapshot).value());
    return {};
  }
  base::Result<std::shared_ptr<const ConfigurationSnapshot>, ServiceError>
  load_protected_service_inputs() override {
    auto context = context_();
    if (!context.ok()) return base::fail(ServiceError::message(context.error().message));
    auto loaded = v1_data_plane::load_protected_service_inputs(context.value());
    if (!loaded.ok()) return base::fail(ServiceError::message(loaded.error().message));
    // The inputs (and the open handles of their files) live as long as the run.
    inputs_.emplace(std::move(loaded).value());
    auto view = std::make_shared<const v1_data_plane::ConfigurationView>(inputs_->view);
    return std::make_shared<const ConfigurationSnapshot>(
        ConfigurationSnapshot{view->sequence, std::move(view)});
  }
  void start_configuration_fetch(ConfigurationChannel::Sender) override {}
  void stop_configuration_fetch() override {}
  base::Result<std::shared_ptr<const ConfigurationSnapshot>, ServiceError>
  commit_approved_configuration(const std::vector<std::uint8_t>&) override {
    return base::fail(
        ServiceError::message("approved configuration commit not available in this build"));
  }
  base::Result<std::shared_ptr<NativeRuntime>, NativeStartFailure> start_native_runtime() override {
    return v1_client_service::start_native_runtime();
  }
  base::Result<platform::NamedPipeServer, v1_gen2_control::IoError> create_request_pipe_instance(
      bool first) override {
    return v1_gen2_control::create_gen2_pipe_instance(first);
  }
  base::Result<void, ServiceError> open_runtime_pipe_server() override {
    return unavailable("runtime pipe server");
  }
  std::optional<SourceEnd> poll_installation_withdrawal() override {
    return SourceEnd(
        ServiceError::message("installation withdrawal watch not available in this build"));
  }
  std::optional<SourceEnd> poll_completion_observer() override {
    return SourceEnd(ServiceError::message("completion observer not available in this build"));
  }
  std::size_t summarize_controller_activity() override {
    return static_cast<std::size_t>(controller_->summarize_controller_activity());
  }
  void shut_down_controller() override { controller_->shut_down_controller(); }
  std::unique_ptr<AccountRouting> account_routing(
      const AccountRouteKey& key, std::function<bool(std::function<void()>)> spawn_blocking) override {
    return gen2_account_routing(gen2_host_, key, std::move(spawn_blocking));
  }

 private:
  ProtectedInputsContextSource context_;
  // The request tasks of every principal share it. This build has no API host, issued identity
  // or credentials host of its own: commands that need them fail with their own texts.
  std::shared_ptr<Gen2Host> gen2_host_ = std::make_shared<Gen2Host>(Gen2HostInputs{});
  // No application is admitted at the driver in this build, so there is no admission to
  // release; a release that is asked for fails with its own text and the shutdown goes on.
  std::shared_ptr<Gen2Controller> controller_ = std::make_shared<Gen2Controller>(ControllerInputs{
      {},
      [](const std::shared_ptr<const void>&) -> base::Status {
        return base::fail("native admission release not available in this build");
      },
      {},
      kControllerShutdownBudget});
  std::optional<migration::ProtectedStoreSnapshot> store_;
  std::optional<v1_data_plane::ProtectedServiceInputs> inputs_;
};

std::mutex factory_mutex;
HostServicesFactory& factory() {
  static HostServicesFactory chosen = [] { return unavailable_host_services(); };
  return chosen;
}

}  // namespace

std::unique_ptr<HostServices> unavailable_host_services() {
  return installed_host_services(v1_data_plane::ProtectedInputsContext::production);
}

std::unique_ptr<HostServices> installed_host_services(ProtectedInputsContextSource context) {
  return std::make_unique<UnavailableHostServices>(std::move(context));
}

void use_host_services(HostServicesFactory chosen) {
  std::lock_guard lock(factory_mutex);
  factory() = std::move(chosen);
}

std::unique_ptr<HostServices> make_host_services() {
  std::lock_guard lock(factory_mutex);
  return factory()();
}

}  // namespace quorvan::v1_client_service
