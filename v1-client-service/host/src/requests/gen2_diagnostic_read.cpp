#include "gen2_diagnostic_read.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api_types/pipe/gen2_diagnostics.hpp"
#include "base/first_of.hpp"
#include "base/run_blocking.hpp"
#include "v1_client_service/gen2_controller.hpp"
#include "v1_client_service/gen2_scope_diagnostics.hpp"
#include "v1_client_service/native_observation_permit.hpp"
#include "v1_client_service/scope_record.hpp"

namespace quorvan::v1_client_service {

namespace asio = boost::asio;
namespace at = api_types;

namespace {

// `job` on the blocking pool, given up at `until` with `elapsed` as its value (the job still
// runs to its end); none when the pool took no more work. Callers pass a named job.
template <class T>
asio::awaitable<std::optional<T>> await_blocking_until(const BlockingSpawner& spawn,
                                                       std::function<T()>& job,
                                                       Clock::time_point until, T elapsed) {
  asio::steady_timer bound(co_await asio::this_coro::executor, until);
  auto running = base::run_blocking(spawn, job);
  auto bounding = bound.async_wait(asio::use_awaitable);
  auto raced = base::first_of(std::move(running), std::move(bounding));
  auto outcome = co_await std::move(raced);
  if (outcome.index() == 1) co_return std::optional<T>(std::move(elapsed));
  co_return std::move(std::get<0>(outcome));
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

}  // namespace

asio::awaitable<CommandResult> DiagnosticRead::run_diagnostics(
    const CallerIdentity& caller, const at::V1Gen2DiagnosticRequest& request) {
  const auto current = tables_.host->with_tables([&](auto&, auto& registry) {
    auto found = registry.current.find(tables_.key);
    return found == registry.current.end() ? std::optional<std::uint64_t>{}
                                           : std::optional(found->second);
  });
  if (!at::is_valid_gen2_diagnostic_request(request)) {
    co_return base::fail(text_error("diagnostic shape"));
  }
  auto account = tables_.host->with_tables([&](auto& accounts, auto&) {
    auto found = accounts.find(tables_.key);
    return found == accounts.end() ? nullptr : found->second.account;
  });
  if (!account) co_return base::fail(text_error("local account is not enrolled"));
  if (auto same = tables_.check_principal(*account, caller, "diagnostic principal mismatch");
      !same) {
    co_return base::fail(text_error(same.error().message));
  }
  if (auto proof = tables_.proof_remaining(*account); !proof) {
    co_return base::fail(text_error(proof.error().message));
  }
  if (!current || *current != request.selection_revision) {
    co_return base::fail(text_error("diagnostic selection revision mismatch"));
  }
  const bool admitted = tables_.host->with_tables(
      [](auto&, auto& registry) { return allow_diagnostic_request(registry.diagnostics); });
  if (!admitted) co_return base::fail(text_error("diagnostic request frequency"));
  const auto& in = tables_.host->inputs();
  std::shared_ptr<Gen2Scope> scope;
  if (in.controller) {
    scope = find_owned_diagnostic_scope(*in.controller, request.application, request.scope,
                                        account->session);
  }
  if (!scope) co_return base::fail(text_error("diagnostic application not owned"));
  if (!scope_within_stop_grace(*scope)) {
    co_return base::fail(text_error("diagnostic scope expired"));
  }
  auto device = in.native_device();
  if (!device) {
    co_return base::fail(text_error(v1_gen2_control::native_redemption_error().text));
  }
  const auto permit_until = Clock::now() + kDiagnosticPermitWait;
  auto schedule = in.controller->observation_schedule();
  auto permit = co_await acquire_native_observation_permit(schedule, permit_until);
  if (!permit) co_return base::fail(text_error(permit.error().message));
  auto held = std::make_shared<NativeObservationPermit>(std::move(permit).value());
  auto job =
      native_read_job(std::move(held), std::move(device), request.native_after, request.limit);
  const auto until = Clock::now() + kDiagnosticNativeReadLimit;
  auto native = co_await await_blocking_until<base::Result<NativeDiagnosticPage>>(
      tables_.spawn, job, until, base::fail(std::string(kDeadlineElapsed)));
  if (!native) co_return base::fail(text_error("service stopping"));
  if (!*native) co_return base::fail(text_error(native->error().message));
  auto page = collect_gen2_diagnostic_page(request, *scope, native->value());
  if (!page) co_return base::fail(text_error(page.error().message));
  if (!scope_within_stop_grace(*scope)) {
    co_return base::fail(text_error("account/scope retired during diagnostic read"));
  }
  if (auto proof = tables_.proof_remaining(*account); !proof) {
    co_return base::fail(text_error(proof.error().message));
  }
  HostAcknowledgement ack;
  ack.wire.diagnostics = std::move(page).value();
  ack.diagnostic_scope = std::make_shared<const DiagnosticScopeGrace>(std::move(scope));
  co_return ack;
}

}  // namespace quorvan::v1_client_service
