#include "v1_client_service/scope_retirement.hpp"

#include <limits>

#include "base/async_wait.hpp"
#include "base/run_blocking.hpp"
#include "platform/model/device_channel.hpp"
#include "v1_client_service/native_retirement_step.hpp"
#include "v1_client_service/scope_blocking_step.hpp"
#include "v1_client_service/scope_workers.hpp"

namespace quorvan::v1_client_service {

namespace {

using Step = base::Result<void, RetirementFailure>;

std::int32_t event_code(const Step& outcome) {
  if (outcome) return 0;
  if (outcome.error().windows_error &&
      *outcome.error().windows_error <= static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
    return static_cast<std::int32_t>(*outcome.error().windows_error);
  }
  return -1;
}

}  // namespace

std::chrono::milliseconds RetirementSchedule::after_failure() {
  const auto current = delay;
  delay = std::min(delay * 2, kDelayCap);
  return current;
}

std::chrono::seconds RetirementSchedule::after_report() {
  ++reports;
  return reports < kReportsAtPeriod ? kReportPeriod : kLateReportPeriod;
}

boost::asio::awaitable<void> retire_stopped_scope(std::shared_ptr<Gen2Scope> scope,
                                                  RetirementSteps steps,
                                                  std::shared_ptr<RetirementSignals> signals,
                                                  v1_gen2_tcp::BlockingSpawner blocking) {
  request_scope_stop(*scope);
  if (!steps.report) {
    steps.report = [](const ScopeRetirementRecord& record) { log_scope_retirement(record, ""); };
  }
  if (!steps.clock) steps.clock = [] { return std::chrono::steady_clock::now(); };
  if (!steps.pause_until) steps.pause_until = base::pause_until;
  const auto& now = steps.clock;

  // The fence revoke: waited for, reported, never holding the stop path up beyond its end.
  {
    const auto owner = scope->native_owner.steps(blocking);
    auto revoking = base::run_blocking(owner, steps.revoke_fence);
    auto outcome = co_await std::move(revoking);
    post_scope_event(*scope, "native_fence_revoke", outcome ? event_code(*outcome) : -1);
  }

  // The workers: given their time to end, the rest cancelled.
  co_await drain_scope_workers(*scope, *scope->workers);

  // The retirement loop: each attempt is the native retirement step raced against the loop's
  // next wake-up; an attempt that outlasts it counts as failed and finishes in the background.
  RetirementSchedule schedule;
  const auto start = now();
  auto next_attempt = start;
  auto next_report = start + RetirementSchedule::kFirstReport;
  const auto abandon_at = start + RetirementSchedule::kAbandonAfter;
  bool abandoned = false;
  ScopeRetirementRecord progress;
  progress.scope = scope->number;
  const auto seconds_since_start = [&start, &now] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(now() - start).count());
  };
  for (;;) {
    if (!abandoned && now() >= abandon_at) {
      abandoned = true;
      progress.abandoned = true;
      post_scope_event(*scope, "scope_retirement_abandoned", 0);
      if (steps.release_game_file) steps.release_game_file();
      signals->released.send(true);
    }
    if (now() >= next_report) {
      progress.age_s = seconds_since_start();
      progress.completed = false;
      steps.report(progress);
      next_report += schedule.after_report();
    }
    const auto wake = abandoned ? next_report : std::min(next_report, abandon_at);
    if (now() < next_attempt) {
      auto pausing = steps.pause_until(std::min(wake, next_attempt));
      co_await std::move(pausing);
      continue;
    }
    ++progress.attempts;
    auto attempt =
        wait_native_retirement(scope, steps.retire, steps.sample_failure, blocking, wake);
    const auto outcome = co_await std::move(attempt);
    // A device removed under the scope took the scope's native state with it: nothing is left
    // to retire, and every later attempt would fail the same way while the service's stop waits.
    const bool device_gone = outcome &&
                             outcome->kind == NativeRetirementOutcome::Kind::WindowsError &&
                             outcome->windows_error == platform::device_error::kDeviceRemoved;
    if (outcome && (outcome->kind == NativeRetirementOutcome::Kind::Retired || device_gone)) {
      if (schedule.reports > 0) {
        progress.age_s = seconds_since_start();
        progress.completed = true;
        progress.native.reset();
        steps.report(progress);
      }
      if (steps.release_game_file) steps.release_game_file();
      signals->retired.send(true);
      signals->released.send(true);
      co_return;
    }
    progress.native = outcome && outcome->kind == NativeRetirementOutcome::Kind::WindowsError
                          ? std::optional<std::uint32_t>(outcome->windows_error)
                          : std::nullopt;
    next_attempt = now() + schedule.after_failure();
  }
}

}  // namespace quorvan::v1_client_service
