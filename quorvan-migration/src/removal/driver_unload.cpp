#include "quorvan_migration/removal/driver_unload.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <mutex>
#include <system_error>

#include "platform/model/service_api.hpp"
#include "platform/model/service_control.hpp"
#include "platform/model/service_security.hpp"
#include "platform/win32_error.hpp"
#include "platform/files/machine_root.hpp"
#include "platform/processes/process_identity.hpp"
#include "quorvan_migration/recovery/admission_reclaim.hpp"
#include "quorvan_migration/operations/client_close.hpp"
#include "quorvan_migration/operations/driver_install.hpp"
#include "quorvan_migration/operations/handoff_runtime.hpp"
#include "quorvan_migration/store/journal_rules.hpp"
#include "quorvan_migration/operations/process_checks.hpp"
#include "quorvan_migration/removal/removal_engine.hpp"
#include "quorvan_migration/operations/service_install.hpp"

namespace quorvan::migration {

namespace {

namespace asio = boost::asio;
namespace svc = platform::service;
namespace rights = platform::service_rights;
using platform::ServiceApi;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kDependentServicesRunning = 1051;
constexpr std::uint32_t kInvalidServiceControl = 1052;
constexpr std::uint32_t kCannotAcceptControl = 1061;
constexpr std::uint32_t kWaitTimeout = 1460;
// The kernel's module list tells no one when it changes: it is looked at again this often.
constexpr std::chrono::milliseconds kModuleRecheck{50};

}  // namespace

// One code, sent once by the worker; whoever waits for it leaves a wake-up to run when it comes.
struct PendingDriverStop::Channel {
  std::mutex mutex;
  std::optional<std::uint32_t> code;
  std::function<void()> on_code;

  void send(std::uint32_t value) {
    std::lock_guard lock(mutex);
    code = value;
    if (on_code) on_code();
  }
};

PendingDriverStop::PendingDriverStop(std::shared_ptr<Channel> channel, Clock::time_point started)
    : channel_(std::move(channel)), started_(started) {}

PendingDriverStop::PendingDriverStop(PendingDriverStop&& other) noexcept
    : channel_(std::move(other.channel_)),
      started_(other.started_),
      worker_(std::move(other.worker_)) {}

PendingDriverStop::~PendingDriverStop() {
  join();
}

void PendingDriverStop::join() {
  if (worker_.joinable()) worker_.join();
}

std::optional<std::uint32_t> PendingDriverStop::code() const {
  std::lock_guard lock(channel_->mutex);
  return channel_->code;
}

base::Result<PendingDriverStop, MigrationError> stop_driver_service_for_unload(
    const RemovalContext& context) {
  if (!context.service_manager) return base::fail(MigrationError::Untrusted);
  auto service =
      ServiceApi::open_service(*context.service_manager, kDriverServiceName, rights::kStop);
  if (!service.ok())
    return base::fail(MigrationError::native("OpenServiceW", service.error().code));
  auto channel = std::make_shared<PendingDriverStop::Channel>();
  PendingDriverStop pending(channel, Clock::now());
  try {
    // The worker owns the handle: it is closed when the control returns, before the code is sent.
    pending.worker_ = std::thread([handle = std::move(service.value()), channel]() mutable {
      auto answered = ServiceApi::control(handle, svc::kControlStop);
      const std::uint32_t code = answered.ok() ? 0 : answered.error().code;
      { [[maybe_unused]] auto closed = std::move(handle); }
      channel->send(code);
    });
  } catch (const std::system_error&) {
    // The lambda never ran: the handle it would have owned went with it.
    return base::fail(MigrationError::native("ControlService.public_driver_unload", 0));
  }
  return pending;
}

base::Result<std::uint32_t, MigrationError> query_driver_service_state(
    const RemovalContext& context) {
  if (!context.service_manager) return base::fail(MigrationError::Untrusted);
  auto service =
      ServiceApi::open_service(*context.service_manager, kDriverServiceName, rights::kQueryStatus);
  if (!service.ok())
    return base::fail(MigrationError::native("OpenServiceW", service.error().code));
  auto status = ServiceApi::query_status(service.value());
  if (!status.ok()) {
    return base::fail(
        MigrationError::native("QueryServiceStatusEx.public_removal", status.error().code));
  }
  return status->status.current_state;
}

namespace {

std::uint32_t waited_since(Clock::time_point started) {
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  return static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(elapsed, 0, static_cast<std::int64_t>(kUnloadWaitCeilingMs)));
}

DriverUnloadDecision refused(std::string_view detail) {
  return {UnloadOutcome::Refused, 0, detail};
}

std::string_view refusal_of(std::uint32_t code) {
  switch (code) {
    case kDependentServicesRunning:
      return kUnloadRefused1051;
    case kInvalidServiceControl:
      return kUnloadRefused1052;
    case kCannotAcceptControl:
      return kUnloadRefused1061;
    default:
      return kUnloadRefused;
  }
}

// The stop's code, or none once the limit from the stop request has passed. The worker's
// wake-up cancels the deadline timer; both run on this flow's strand, and the timer is let go
// of before the flow moves on, so a late wake-up finds nothing to cancel.
asio::awaitable<std::optional<std::uint32_t>> await_stop_code(PendingDriverStop& pending) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer deadline(executor, pending.started() + kDriverStopLimit);
  auto armed = std::make_shared<asio::steady_timer*>(&deadline);
  {
    std::lock_guard lock(pending.channel()->mutex);
    pending.channel()->on_code = [executor, armed] {
      asio::post(executor, [armed] {
        if (*armed != nullptr) (*armed)->cancel();
      });
    };
  }
  if (!pending.code()) {
    auto wait = deadline.async_wait(asio::as_tuple(asio::use_awaitable));
    auto woken = co_await std::move(wait);
    (void)woken;
  }
  *armed = nullptr;
  co_return pending.code();
}

// The service stopped and then the module gone, each within its limit.
asio::awaitable<base::Result<DriverUnloadDecision, MigrationError>> await_unload(
    const RemovalContext& context, PendingDriverStop& pending) {
  auto code = co_await await_stop_code(pending);
  if (!code) co_return refused(kUnloadTimeout);
  if (*code != 0 && *code != platform::win32::kServiceNotActive) {
    co_return refused(refusal_of(*code));
  }

  auto service =
      ServiceApi::open_service(*context.service_manager, kDriverServiceName, rights::kQueryStatus);
  if (!service.ok()) {
    co_return base::fail(MigrationError::native("OpenServiceW", service.error().code));
  }
  const auto limit = pending.started() + kDriverStopLimit;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now());
  // Woken by the service's own stop; what is left of the limit bounds it.
  auto stopped = ServiceApi::wait_status(service.value(), svc::kStopped,
                                         std::max(left, std::chrono::milliseconds(0)));
  if (!stopped.ok()) {
    if (stopped.error().code == kWaitTimeout) co_return refused(kUnloadTimeout);
    if (stopped.error().code != platform::win32::kServiceNotActive) {
      co_return base::fail(
          MigrationError::native("QueryServiceStatusEx.public_removal", stopped.error().code));
    }
  }

  const auto stop_seen = Clock::now();
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  for (;;) {
    const NativeModuleInspection inspection = inspect_loaded_native_modules();
    if (inspection.identical() && inspection.second.product_modules.empty()) {
      co_return DriverUnloadDecision{UnloadOutcome::Unloaded, waited_since(pending.started()), {}};
    }
    const auto now = Clock::now();
    if (now >= stop_seen + kDriverModuleLimit) co_return refused(kUnloadModulePresent);
    pause.expires_at(std::min(now + kModuleRecheck, stop_seen + kDriverModuleLimit));
    auto wait = pause.async_wait(asio::as_tuple(asio::use_awaitable));
    auto waited = co_await std::move(wait);
    (void)waited;
  }
}

}  // namespace

base::Result<DriverUnloadDecision, MigrationError> prove_driver_unloaded(
    const RemovalContext& context, const Package& package) {
  if (!revalidate_removal_context(context).ok()) {
    return DriverUnloadDecision{UnloadOutcome::NotAttempted, 0, kUnloadError};
  }
  if (!verify_disabled_driver_registration(context, package).ok()) {
    return DriverUnloadDecision{UnloadOutcome::NotAttempted, 0, kUnloadServiceNotDisabled};
  }
  // The waits run on this thread; only the worker blocks in the stop control.
  auto runtime = base::Runtime::current_thread();
  auto pending = stop_driver_service_for_unload(context);
  if (!pending.ok()) return base::fail(pending.error());
  auto decision = run_handoff_flow(*runtime, await_unload(context, pending.value()));
  // A stop control still blocked past the limit is waited for here: its code is not read.
  pending.value().join();
  if (auto again = revalidate_removal_context(context); !again.ok()) {
    return base::fail(again.error());
  }
  return decision;
}

}  // namespace quorvan::migration

namespace quorvan::migration {

base::Result<UnloadGateResult, MigrationError> check_driver_unload_gate(
    const RemovalContext& context, const Journal& journal, const Package& package) {
  auto refuse = [](std::string_view detail) { return UnloadGateResult{false, detail}; };
  if (auto valid = validate_journal_record(journal); !valid.ok()) return base::fail(valid.error());
  if (journal.baseline_restored || journal.candidate != context.candidate) {
    return base::fail(MigrationError::Binding);
  }
  if (!journal.removal) return base::fail(MigrationError::Evidence);
  if (auto valid = revalidate_removal_context(context); !valid.ok()) {
    return base::fail(valid.error());
  }
  if (auto recorded = verify_removal_driver_package(context, package, false); !recorded.ok()) {
    return base::fail(recorded.error());
  }
  const platform::ScManagerHandle& manager = *context.service_manager;
  if (!enumerate_product_services(manager).ok() ||
      !probe_admission_reclaim_residue(manager).ok() ||
      !verify_driver_store_image_path(package_driver_image(package)).ok()) {
    return refuse(kUnloadDriverState);
  }
  // Only the drain of this boot, asked for by the installed recovery program, parked the
  // driver for its unload.
  bool parked = false;
  if (native_drain_in_current_boot(journal)) {
    auto own = open_checked_process(platform::current_process_id());
    parked = own.ok() && verify_removal_caller(kPublicRemovalOrigin, own.value()).ok();
  }
  const ClientCloseVerdict client = classify_client_close();
  for (std::string_view name :
       {kRouteServiceName, kRecoveryServiceName, kUpdaterServiceName, kInstallResumeServiceName}) {
    auto present = probe_service_exists(manager, name);
    if (!present.ok()) return base::fail(present.error());
    if (!present.value()) continue;
    auto service =
        verify_product_service_registration(context, name, svc::kDisabled, &package, false);
    if (!service.ok()) return refuse(kUnloadServiceNotDisabled);
    auto status = query_service_status_process(service.value());
    if (!status.ok()) return base::fail(status.error());
    if (status->status.current_state != svc::kStopped || status->process_id != 0) {
      return refuse(kUnloadServiceRunning);
    }
  }
  auto driver_present = probe_service_exists(manager, kDriverServiceName);
  if (!driver_present.ok()) return base::fail(driver_present.error());
  if (!driver_present.value()) return refuse(kUnloadDriverState);
  auto driver = verify_product_service_registration(context, kDriverServiceName, svc::kDisabled,
                                                    &package, false);
  if (!driver.ok()) return refuse(kUnloadServiceNotDisabled);
  auto status = query_service_status_process(driver.value());
  if (!status.ok()) return base::fail(status.error());
  if (status->status.current_state != svc::kRunning || status->process_id != 0) {
    return refuse(kUnloadDriverState);
  }
  if (!parked) return refuse(kUnloadParkedUnknown);
  if (client == ClientCloseVerdict::Unknown) return refuse(kUnloadClientUnknown);
  if (client == ClientCloseVerdict::StillRunning) return refuse(kGamesRunning);
  if (auto valid = revalidate_removal_context(context); !valid.ok()) {
    return base::fail(valid.error());
  }
  return UnloadGateResult{true, {}};
}

}  // namespace quorvan::migration
