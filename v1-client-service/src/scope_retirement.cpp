#include "v1_client_service/scope_retirement.hpp"

#include <limits>

#include "base/async_wait.hpp"
#include "v1_client_service/scope_workers.hpp"

namespace quorvan::v1_client_service {

namespace {

using Step = base::Result<void, RetirementFailure>;
ScopeInstant now() { return std::chrono::steady_clock::now(); }

std::int32_t event_code(const Step& outcome) {
  if (outcome) return 0;
  if (outcome.error().windows_error &&
      *outcome.error().windows_error <= static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
    return static_cast<std::int32_t>(*outcome.error().windows_error);
  }
  return -1;
}

// One blocking step, its result handed back through a one-shot channel that `waker` hears.
std::shared_ptr<base::OneShot<Step>::Receiver> start_step(v1_gen2_tcp::BlockingSpawner& blocking,
                                                          std::function<Step()> step,
                                                          const std::shared_ptr<base::Waker>& waker) {
  auto [sender, receiver] = base::OneShot<Step>::make();
  auto shared_receiver = std::make_shared<base::OneShot<Step>::Receiver>(std::move(receiver));
  shared_receiver->notify(waker);
  auto shared_sender = std::make_shared<base::OneShot<Step>::Sender>(std::move(sender));
  if (!blocking([step = std::move(step), shared_sender] { shared_sender->send(step()); })) {
    shared_sender.reset();  // the receiver sees the step end without a result
  }
  return shared_receiver;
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
  auto waker = std::make_shared<base::Waker>();
  request_scope_stop(*scope);
  if (!steps.report) {
    steps.report = [](const ScopeRetirementRecord& record) { log_scope_retirement(record, ""); };
  }

  // The fence revoke: waited for, reported, never holding the stop path up beyond its end.
  {
    auto revoke = start_step(blocking, steps.revoke_fence, waker);
    std::optional<Step> outcome;
    base::OneShot<Step>::Receiver::Outcome taken;
    while ((taken = revoke->try_take(outcome)) == base::OneShot<Step>::Receiver::Outcome::timed_out) {
      co_await base::wait_notified(waker, now() + std::chrono::hours(24));
    }
    post_scope_event(*scope, "native_fence_revoke", outcome ? event_code(*outcome) : -1);
  }

  // The workers: given their time to end, the rest cancelled.
  co_await drain_scope_workers(*scope, *scope->workers);

  // The retirement loop.
  RetirementSchedule schedule;
  const auto start = now();
  auto next_attempt = start;
  auto next_report = start + RetirementSchedule::kFirstReport;
  const auto abandon_at = start + RetirementSchedule::kAbandonAfter;
  bool abandoned = false;
  ScopeRetirementRecord progress;
  progress.scope = scope->number;
  std::shared_ptr<base::OneShot<Step>::Receiver> attempt;
  for (;;) {
    const auto at = now();
    if (!attempt && at >= next_attempt) {
      ++progress.attempts;
      attempt = start_step(blocking, steps.retire, waker);
    }
    if (!abandoned && at >= abandon_at) {
      abandoned = true;
      progress.abandoned = true;
      post_scope_event(*scope, "scope_retirement_abandoned", 0);
      if (steps.release_game_file) steps.release_game_file();
      signals->released.send(true);
    }
    if (at >= next_report) {
      progress.age_s =
          static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(at - start).count());
      progress.completed = false;
      steps.report(progress);
      next_report += schedule.after_report();
    }
    if (attempt) {
      std::optional<Step> outcome;
      const auto taken = attempt->try_take(outcome);
      if (taken != base::OneShot<Step>::Receiver::Outcome::timed_out) {
        attempt.reset();
        if (outcome && *outcome) {
          if (schedule.reports > 0) {
            progress.age_s = static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::seconds>(now() - start).count());
            progress.completed = true;
            progress.native.reset();
            steps.report(progress);
          }
          if (steps.release_game_file) steps.release_game_file();
          signals->retired.send(true);
          signals->released.send(true);
          co_return;
        }
        progress.native = outcome ? outcome->error().windows_error : std::nullopt;
        next_attempt = now() + schedule.after_failure();
        continue;
      }
    }
    auto wake = abandoned ? next_report : std::min(next_report, abandon_at);
    if (!attempt) wake = std::min(wake, next_attempt);
    co_await base::wait_notified(waker, wake);
  }
}

}  // namespace quorvan::v1_client_service
