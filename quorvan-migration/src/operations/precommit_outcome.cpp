#include "quorvan_migration/operations/precommit_outcome.hpp"

#include <algorithm>

#include "quorvan_migration/operations/service_install.hpp"

namespace quorvan::migration {

namespace {

using Variant = MigrationError::Variant;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kServiceSpecificError = 1066;

}  // namespace

CurrentFailure& current_failure_code() {
  thread_local CurrentFailure cell;
  return cell;
}

void record_precommit_failure(std::uint32_t stage, std::uint32_t code) {
  current_failure_code() = CurrentFailure{1, stage, code & 0xFFFFu};
}

std::uint32_t migration_error_code(const MigrationError& error) {
  if (error.is_native()) return error.code() & 0xFFFFu;
  return 0xE000u + static_cast<std::uint32_t>(error.variant());
}

DecodedExit decode_route_service_exit(std::uint32_t win32_exit, std::uint32_t specific_exit) {
  if (win32_exit == 0) {
    if (specific_exit == 0) return {};
    return {false, kStageWin32Exit, 0};
  }
  if (win32_exit != kServiceSpecificError) return {false, kStageWin32Exit, win32_exit & 0xFFFFu};
  if (specific_exit >= 0x47320001u && specific_exit <= 0x473200FFu) {
    return {false, kStageOnly, specific_exit & 0xFFFFu};
  }
  if ((specific_exit & 0xFFF00000u) == 0x47A00000u) {
    const std::uint32_t stage = (specific_exit >> 16) & 0xFu;
    if (stage >= 1 && stage <= 11) return {false, stage, specific_exit & 0xFFFFu};
  }
  return {false, kStageWin32Exit, kServiceSpecificError};
}

base::Result<std::optional<platform::ServiceStatusProcess>, MigrationError> await_service_stop(
    const platform::ServiceHandle& service, std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  for (;;) {
    auto status = platform::ServiceApi::query_status(service);
    if (!status.ok()) return base::fail(MigrationError::Evidence);
    if (status->status.current_state == platform::service::kStopped) {
      return std::optional<platform::ServiceStatusProcess>(status.value());
    }
    const auto now = Clock::now();
    if (now >= deadline) return std::optional<platform::ServiceStatusProcess>();
    // The pause between queries is the manager's stop notification, at most 25 ms, so a stop is
    // seen at once and the deadline is looked at as often as the queries would.
    (void)platform::ServiceApi::wait_status(
        service, platform::service::kStopped,
        std::min(std::chrono::milliseconds(25),
                 std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                     std::chrono::milliseconds(1)));
  }
}

MigrationError settle_failed_precommit_start(const platform::ServiceHandle& service,
                                             const MigrationError& exchange_error) {
  auto stop = await_service_stop(service);
  std::uint32_t stage = kStageLeaseConnect;
  std::uint32_t code = migration_error_code(exchange_error);
  if (!exchange_error.is_native() && exchange_error.variant() == Variant::PendingOperation &&
      stop.ok()) {
    if (!stop->has_value()) {
      stage = kStageStopTimeout;
      code = 0;
    } else {
      const auto decoded = decode_route_service_exit((*stop)->status.win32_exit_code,
                                                     (*stop)->status.service_specific_exit_code);
      if (!decoded.clean) {
        stage = decoded.stage;
        code = decoded.code;
      }
    }
  }
  record_precommit_failure(stage, code);
  return MigrationError::plain(Variant::PendingOperation);
}

base::Result<void, MigrationError> settle_precommit_finish(
    const base::Result<void, MigrationError>& exchange) {
  const bool failed = !exchange.ok();
  auto either = [&](MigrationError otherwise) -> base::Result<void, MigrationError> {
    return base::fail(failed ? exchange.error() : std::move(otherwise));
  };
  auto manager = open_service_manager();
  if (!manager.ok()) {
    // The manager's own error names its operation ("OpenSCManagerW" with the code).
    return either(manager.error());
  }
  auto service = open_runtime_service_for_kind(manager.value(), kRouteServiceKind);
  if (!service.ok()) return either(service.error());
  auto stop = await_service_stop(service.value());
  if (!stop.ok()) return either(MigrationError::Evidence);
  if (!stop->has_value()) {
    record_precommit_failure(kStageStopTimeout, 0);
    return either(MigrationError::plain(Variant::PendingOperation));
  }
  const platform::ServiceStatusProcess& status = **stop;
  const auto decoded = decode_route_service_exit(status.status.win32_exit_code,
                                                 status.status.service_specific_exit_code);
  if (!decoded.clean) {
    record_precommit_failure(decoded.stage, decoded.code);
    return either(MigrationError::plain(Variant::PendingOperation));
  }
  if (failed) {
    record_precommit_failure(kStageFinish, migration_error_code(exchange.error()));
    return base::fail(exchange.error());
  }
  if (status.process_id != 0) return base::fail(MigrationError::plain(Variant::PendingOperation));
  return {};
}

}  // namespace quorvan::migration
