#include "v1_client_service/scope_session_retirement.hpp"

#include "base/async_wait.hpp"
#include "base/run_blocking.hpp"
#include "v1_client_service/host_flag_waits.hpp"
#include "v1_client_service/selection_retirement.hpp"

namespace quorvan::v1_client_service {

namespace {

using Step = base::Result<void, RetirementFailure>;
ScopeInstant now() { return std::chrono::steady_clock::now(); }

// One blocking release, waited for to its end; nothing when it ended without a result.
boost::asio::awaitable<std::optional<Step>> run_release(
    const v1_gen2_tcp::BlockingSpawner& blocking, const std::function<Step()>& release) {
  auto releasing = base::run_blocking(blocking, release);
  co_return co_await std::move(releasing);
}

}  // namespace

boost::asio::awaitable<void> session_retirement_task(SessionRetirementInputs inputs) {
  if (!inputs.report) {
    inputs.report = [](const ScopeRetirementRecord& record) { log_scope_retirement(record, ""); };
  }
  bool all_released = true;
  for (const auto& release : inputs.native_leases) {
    RetirementSchedule schedule;
    const auto limit = now() + kLeaseReleaseLimit;
    for (;;) {
      auto outcome = co_await run_release(inputs.blocking, release);
      if (outcome && *outcome) break;
      const std::optional<std::uint32_t> code =
          outcome ? outcome->error().windows_error : std::nullopt;
      if (now() + schedule.delay > limit) {
        ScopeRetirementRecord given_up;
        given_up.age_s = static_cast<std::uint64_t>(kLeaseReleaseLimit.count());
        given_up.native = code;
        given_up.abandoned = true;
        inputs.report(given_up);
        all_released = false;
        break;
      }
      auto pausing = base::pause_for(schedule.after_failure());
      co_await std::move(pausing);
    }
  }

  // Every scope of the session retired before any is taken out of the table.
  for (auto& registered : inputs.scopes) {
    co_await wait_scope_status_change(registered.retired);
  }
  if (inputs.remove_retired_scopes) inputs.remove_retired_scopes();
  inputs.items.clear();
  if (inputs.completion) {
    inputs.completion->send(all_released);
    inputs.completion->release();
  }
}

namespace {

boost::asio::awaitable<void> reported_retirement(
    SessionRetirementInputs inputs, SelectionRetirement selections,
    std::shared_ptr<base::Broadcast<bool>::Sender> finished) {
  co_await session_retirement_task(std::move(inputs));
  // The driver lets the session's selections go once its scopes have retired.
  auto unselecting = retire_selections_task(std::move(selections));
  co_await std::move(unselecting);
  finished->send(true);
}

}  // namespace

base::Broadcast<std::optional<bool>>::Receiver retire_account_session(
    const std::shared_ptr<Gen2Controller>& controller,
    const std::shared_ptr<LockedAccountSession>& session, BlockingSpawner blocking,
    const SessionTaskStarter& start) {
  auto finished = std::make_shared<base::Broadcast<bool>::Sender>(false);
  // Collected while the session's scopes are still registered: the stop below lets them go.
  SelectionRetirement selections;
  selections.selections = selections_of_session(*controller, session);
  selections.controller = controller;
  selections.blocking = blocking;
  // The retirement's own wait for the scopes is the session's stop: no second one is started.
  auto work = controller->begin_session_stop(session, finished->subscribe());
  SessionRetirementInputs inputs;
  for (auto& lease : controller->take_native_leases(session)) {
    inputs.native_leases.push_back(std::move(lease.release));
  }
  inputs.scopes = std::move(work.scopes);
  inputs.items = std::move(work.items);
  inputs.remove_retired_scopes = [controller, session] {
    for (const auto& entry : controller->scopes_of_session(session)) {
      (void)controller->forget_retired_scope(entry.scope->number);
    }
  };
  inputs.blocking = std::move(blocking);
  auto completion = std::make_shared<base::Broadcast<std::optional<bool>>::Sender>(std::nullopt);
  auto answer = completion->subscribe();
  inputs.completion = std::move(completion);
  // Waited for, never aborted: a release cut off at a wait would leave the lease with the driver.
  controller->spawn_controller_task(ControllerTask{finished->subscribe(), {}});
  start(reported_retirement(std::move(inputs), std::move(selections), std::move(finished)));
  return answer;
}

}  // namespace quorvan::v1_client_service
