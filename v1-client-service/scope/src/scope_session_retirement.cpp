#include "v1_client_service/scope_session_retirement.hpp"

#include "base/async_wait.hpp"
#include "base/run_blocking.hpp"
#include "v1_client_service/host_flag_waits.hpp"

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

}  // namespace quorvan::v1_client_service
