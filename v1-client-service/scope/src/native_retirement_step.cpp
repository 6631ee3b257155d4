#include "v1_client_service/native_retirement_step.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

#include "base/async_wait.hpp"
#include "base/first_of.hpp"
#include "v1_client_service/blocking_job.hpp"

namespace quorvan::v1_client_service {

namespace asio = boost::asio;

namespace {

using Step = base::Result<void, RetirementFailure>;

}  // namespace

void record_native_failure_sample(Gen2Scope& scope, bool force,
                                  const NativeFailureSampler& sampler) {
  if (!sampler) return;
  const auto now = std::chrono::steady_clock::now();
  if (!force && !driver_fence_sample_due(scope.journal, now)) return;
  auto record = sampler(scope);
  record_driver_fence_sample(scope.journal, record, std::chrono::steady_clock::now());
}

NativeRetirementOutcome native_retirement_outcome(const std::optional<Step>& ended) {
  using Kind = NativeRetirementOutcome::Kind;
  if (!ended) return {Kind::Failed, 0};
  if (ended->ok()) return {Kind::Retired, 0};
  if (const auto& code = ended->error().windows_error) return {Kind::WindowsError, *code};
  return {Kind::Failed, 0};
}

NativeRetireStep native_retirement_job(std::shared_ptr<Gen2Scope> scope, NativeRetireStep retire,
                                       NativeFailureSampler sampler) {
  return [scope = std::move(scope), retire = std::move(retire),
          sampler = std::move(sampler)]() -> Step {
    auto retired = retire();
    if (!retired) record_native_failure_sample(*scope, false, sampler);
    return retired;
  };
}

namespace {

// One attempt's step, whose receiver gives its result.
using StartedRetirement = base::OneShot<Step>::Receiver;

// None when the pool takes no work.
std::optional<StartedRetirement> start_retirement(std::shared_ptr<Gen2Scope> scope,
                                                  NativeRetireStep retire,
                                                  NativeFailureSampler sampler,
                                                  const v1_gen2_tcp::BlockingSpawner& blocking) {
  // Queued to the scope's native owner: an attempt that outlasted its wait still runs before
  // the next one.
  const auto owner = scope->native_owner.steps(blocking);
  return try_start_blocking(
      owner, native_retirement_job(std::move(scope), std::move(retire), std::move(sampler)));
}

// The attempt is looked at again when the deadline wins, so an attempt that has ended is never
// lost to a deadline that passed meanwhile: its retirement would otherwise be tried again.
// None when the deadline came first.
asio::awaitable<std::optional<NativeRetirementOutcome>> await_retirement(
    StartedRetirement& started, base::Clock::time_point deadline) {
  asio::steady_timer bound(co_await asio::this_coro::executor, deadline);
  auto retiring = base::receive(started);
  auto expiry = bound.async_wait(asio::use_awaitable);
  auto raced = co_await base::first_of(std::move(retiring), std::move(expiry));
  if (raced.index() == 0) co_return native_retirement_outcome(std::get<0>(raced));
  std::optional<Step> ended;
  if (started.try_take(ended) == base::OneShot<Step>::Receiver::Outcome::timed_out) {
    co_return std::nullopt;
  }
  co_return native_retirement_outcome(ended);
}

}  // namespace

asio::awaitable<NativeRetirementOutcome> retire_scope_native_blocking(
    std::shared_ptr<Gen2Scope> scope, NativeRetireStep retire, NativeFailureSampler sampler,
    v1_gen2_tcp::BlockingSpawner blocking) {
  auto started =
      start_retirement(std::move(scope), std::move(retire), std::move(sampler), blocking);
  if (!started) co_return native_retirement_outcome(std::nullopt);
  const auto ended = co_await base::receive(*started);
  co_return native_retirement_outcome(ended);
}

asio::awaitable<std::optional<NativeRetirementOutcome>> wait_native_retirement(
    std::shared_ptr<Gen2Scope> scope, NativeRetireStep retire, NativeFailureSampler sampler,
    v1_gen2_tcp::BlockingSpawner blocking, ScopeInstant retry_deadline) {
  auto started =
      start_retirement(std::move(scope), std::move(retire), std::move(sampler), blocking);
  if (!started) co_return native_retirement_outcome(std::nullopt);
  co_return co_await await_retirement(*started, retry_deadline);
}

}  // namespace quorvan::v1_client_service
