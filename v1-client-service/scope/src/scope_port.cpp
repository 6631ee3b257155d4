#include "v1_client_service/scope_port.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <utility>

#include "base/deadline.hpp"
#include "base/first_of.hpp"
#include "base/run_blocking.hpp"
#include "scope_endpoint_permits.hpp"
#include "scope_join.hpp"
#include "scope_native_status.hpp"
#include "scope_udp_native.hpp"
#include "v1_client_service/backend_session.hpp"
#include "v1_client_service/gen2_controller.hpp"
#include "v1_client_service/gen2_scope_diagnostics.hpp"
#include "v1_client_service/initial_route_plan.hpp"
#include "v1_client_service/native_observation_permit.hpp"
#include "platform/processes/executable_identity.hpp"
#include "v1_client_service/gen2_failure_step.hpp"
#include "v1_client_service/scope_admission.hpp"
#include "v1_client_service/scope_direct.hpp"
#include "v1_client_service/scope_publication.hpp"
#include "v1_client_service/scope_tcp_connection.hpp"
#include "v1_client_service/scope_workers.hpp"

namespace quorvan::v1_client_service {

namespace {

namespace asio = boost::asio;

// `job` on the blocking pool, given up at `until` with `elapsed` as its value (the job still
// runs to its end); none when the pool took no more work. Callers pass a named job.
template <class T>
asio::awaitable<std::optional<T>> await_blocking_until(const BlockingSpawner& spawn,
                                                       std::function<T()>& job,
                                                       base::Clock::time_point until, T elapsed) {
  asio::steady_timer bound(co_await asio::this_coro::executor, until);
  auto running = base::run_blocking(spawn, job);
  auto bounding = bound.async_wait(asio::use_awaitable);
  auto raced = base::first_of(std::move(running), std::move(bounding));
  auto outcome = co_await std::move(raced);
  if (outcome.index() == 1) co_return std::optional<T>(std::move(elapsed));
  co_return std::move(std::get<0>(outcome));
}

asio::awaitable<ScopeWorkerEnd> accept_worker(DispatcherInputs inputs) {
  co_await tcp_accept_dispatcher(std::move(inputs));
  co_return ScopeWorkerEnd{};
}

// The scope a diagnostics answer read, as the acknowledgement's finishing looks at it.
class DiagnosticScopeGrace final : public DiagnosticScopeView {
 public:
  explicit DiagnosticScopeGrace(std::shared_ptr<Gen2Scope> scope) : scope_(std::move(scope)) {}
  bool within_stop_grace() const override { return scope_within_stop_grace(*scope_); }

 private:
  std::shared_ptr<Gen2Scope> scope_;
};

// The native read step on the blocking pool; it owns what it reads with, its permit included,
// which it gives back when the read ends (or when the job is dropped unrun).
std::function<base::Result<NativeDiagnosticPage>()> native_read_job(
    std::shared_ptr<NativeObservationPermit> permit,
    std::shared_ptr<v1_gen2_control::NativeDevice> device, std::uint64_t after,
    std::uint32_t limit) {
  return [permit = std::move(permit), device = std::move(device), after, limit] {
    return run_native_diagnostic_read(std::move(*permit), *device, after, limit);
  };
}

// The port over the wing's own routines: the controller's join step over the driver's status
// reads, the UDP native sample and the backend's endpoint permits.
class ScopeWingPort final : public ScopePort {
 public:
  boost::asio::awaitable<std::vector<FamilySample>> sample_families(
      ApplicationEnrollment& enrollment, std::shared_ptr<LockedAccountSession> owner,
      ScopeStatusReader reader) override {
    std::vector<FamilyJoinEntry<FamilyNativeStatus>> joined;
    // Each family task holds its own reader: a join given up at its limit leaves its tasks to
    // end at their next wait.
    auto family_task = [reader](const std::vector<std::shared_ptr<Gen2Scope>>& family) {
      return gather_family_native_status(family, family.front()->application_digest, reader);
    };
    auto join = run_controller_join_step<FamilyNativeStatus>(enrollment, std::move(owner),
                                                             family_task, joined);
    co_await std::move(join);
    std::vector<FamilySample> samples;
    samples.reserve(joined.size());
    for (auto& entry : joined) {
      FamilySample sample{entry.digest, std::nullopt};
      auto* read = std::get_if<base::Result<FamilyNativeStatus, ServiceError>>(&entry.result);
      if (read != nullptr && read->ok()) sample.status = std::move(*read).value();
      samples.push_back(std::move(sample));
    }
    co_return samples;
  }

  base::Result<std::chrono::nanoseconds, ServiceError> sample_deadline(
      const ScopeNativeSample& tree) override {
    return scope_tree_sample_deadline(tree);
  }

  bool sample_current(const ScopeNativeSample& node) override {
    return scope_tree_sample_current(node);
  }

  std::vector<UdpRemoteSummary> fresh_udp_routes(const ScopeNativeSample& tree) override {
    return collect_fresh_scope_samples(tree);
  }

  void refresh_udp_sample(Gen2Scope& scope, bool force) override {
    refresh_native_udp_sample(scope, force);
  }

  v1_gen2_tcp::PermitSource endpoint_permits(const Gen2AccountBackend& account) override {
    return backend_endpoint_permits(account);
  }

  boost::asio::awaitable<base::Result<ScopeDiagnosticRead>> read_diagnostics(
      ScopeRegistry* registry, const api_types::V1Gen2DiagnosticRequest& request,
      std::shared_ptr<LockedAccountSession> owner,
      std::shared_ptr<v1_gen2_control::NativeDevice> device, BlockingSpawner spawn) override {
    std::shared_ptr<Gen2Scope> scope;
    if (registry != nullptr) {
      scope = find_owned_diagnostic_scope(*registry, request.application, request.scope, owner);
    }
    if (!scope) co_return base::fail(std::string("diagnostic application not owned"));
    if (!scope_within_stop_grace(*scope)) {
      co_return base::fail(std::string("diagnostic scope expired"));
    }
    if (!device) co_return base::fail(v1_gen2_control::native_redemption_error().text);
    const auto permit_until = base::Clock::now() + kDiagnosticPermitWait;
    auto permit =
        co_await acquire_native_observation_permit(registry->observation_schedule(), permit_until);
    if (!permit) co_return base::fail(permit.error().message);
    auto held = std::make_shared<NativeObservationPermit>(std::move(permit).value());
    auto job =
        native_read_job(std::move(held), std::move(device), request.native_after, request.limit);
    const auto until = base::Clock::now() + kDiagnosticNativeReadLimit;
    auto native = co_await await_blocking_until<base::Result<NativeDiagnosticPage>>(
        spawn, job, until, base::fail(std::string(kDeadlineElapsed)));
    if (!native) co_return base::fail(std::string("service stopping"));
    if (!*native) co_return base::fail(native->error().message);
    auto page = collect_gen2_diagnostic_page(request, *scope, native->value());
    if (!page) co_return base::fail(page.error().message);
    if (!scope_within_stop_grace(*scope)) {
      co_return base::fail(std::string("account/scope retired during diagnostic read"));
    }
    co_return ScopeDiagnosticRead{std::move(page).value(),
                                  std::make_shared<const DiagnosticScopeGrace>(std::move(scope))};
  }

  base::Status check_direct_family(const std::vector<RegisteredScope>& family,
                                   const std::shared_ptr<LockedAccountSession>& session,
                                   std::uint64_t selection_generation) override {
    return v1_client_service::check_direct_family(family, session, selection_generation);
  }

  base::Result<SelectionExecutable> direct_executable(Gen2Scope& first,
                                                      const IssuedRequestBinding& now,
                                                      const ControllerKey& application) override {
    if (!first.selection) return base::fail(std::string("Direct identity changed"));
    if (auto same = check_direct_identity(*first.selection, now, application); !same) {
      return base::fail(same.error());
    }
    return take_verified_executable(first);
  }

  base::Result<VerifiedExecutable, ServiceError> verify_game_executable(
      const std::string& path) override {
    auto fenced = platform::fence_game_executable(path);
    if (!fenced) {
      return base::fail(
          with_failure_step(file_error(fenced.error()), Gen2FailureStep::file_validation));
    }
    return verify_application_executable(
        std::make_shared<platform::FencedExecutable>(std::move(fenced).value()));
  }

  v1_data_plane::routing::CandidateIdentity listener_identity(
      const driver::Epw1& policy) override {
    return v1_client_service::listener_identity(policy);
  }

  bool start_scope_listener(const std::shared_ptr<Gen2Scope>& scope,
                            std::shared_ptr<const ScopeTcpContext> context, std::string game,
                            asio::any_io_executor executor) override {
    auto blocking = context->blocking;
    const auto number = scope->number;
    DispatcherInputs inputs{
        scope,
        scope_tcp_connection_task(std::move(context),
                                  report_tcp_connection_failures(std::move(game), number)),
        std::move(blocking)};
    return scope->workers->spawn(executor, accept_worker(std::move(inputs)));
  }

  base::Result<platform::FencedExecutable> fence_direct_executable(
      const SelectionExecutable& verified) override {
    return fence_direct_application_step(verified);
  }

  base::Status recheck_direct_executable(Gen2Scope& first,
                                         const platform::FencedExecutable& fenced) override {
    return v1_client_service::recheck_direct_executable(first, fenced);
  }

  void stop_direct_family(const std::vector<RegisteredScope>& family) override {
    v1_client_service::stop_direct_family(family);
  }

  SelectionAuthority open_selection_authority() override { return make_selection_authority(); }

  boost::asio::awaitable<base::Result<PublishedScope, ServiceError>> publish_application(
      std::shared_ptr<ScopePublisher> publisher, ApplicationPublication request) override {
    return publish_native_application(std::move(publisher), std::move(request));
  }

  std::shared_ptr<ScopeRegistry> open_registry(
      BlockingSpawner spawn_blocking, std::chrono::milliseconds shutdown_budget) override {
    return std::make_shared<Gen2Controller>(
        ControllerInputs{std::move(spawn_blocking), {}, shutdown_budget});
  }
};

}  // namespace

std::shared_ptr<ScopePort> scope_wing_port() {
  return std::make_shared<ScopeWingPort>();
}

}  // namespace quorvan::v1_client_service
