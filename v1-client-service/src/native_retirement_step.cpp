#include "v1_client_service/native_retirement_step.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async_wait.hpp"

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

asio::awaitable<NativeRetirementOutcome> retire_scope_native_blocking(
    std::shared_ptr<Gen2Scope> scope, NativeRetireStep retire, NativeFailureSampler sampler,
    v1_gen2_tcp::BlockingSpawner blocking) {
  auto waker = std::make_shared<base::Waker>();
  auto [sender, receiver] = base::OneShot<Step>::make();
  receiver.notify(waker);
  auto shared_sender = std::make_shared<base::OneShot<Step>::Sender>(std::move(sender));
  auto job = native_retirement_job(std::move(scope), std::move(retire), std::move(sampler));
  if (!blocking || !blocking([job = std::move(job), shared_sender]() mutable {
        auto ended = job();
        shared_sender->send(std::move(ended));
        shared_sender.reset();
      })) {
    co_return native_retirement_outcome(std::nullopt);
  }
  shared_sender.reset();
  std::optional<Step> ended;
  while (receiver.try_take(ended) == base::OneShot<Step>::Receiver::Outcome::timed_out) {
    co_await base::wait_notified(waker, base::Clock::time_point::max());
  }
  co_return native_retirement_outcome(ended);
}

asio::awaitable<std::optional<NativeRetirementOutcome>> wait_native_retirement(
    std::shared_ptr<Gen2Scope> scope, NativeRetireStep retire, NativeFailureSampler sampler,
    v1_gen2_tcp::BlockingSpawner blocking, ScopeInstant retry_deadline) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, retry_deadline);
  auto attempt = retire_scope_native_blocking(std::move(scope), std::move(retire),
                                              std::move(sampler), std::move(blocking));
  auto sleep = timer.async_wait(asio::use_awaitable);
  auto raced = co_await (std::move(attempt) || std::move(sleep));
  if (raced.index() == 0) co_return std::get<0>(raced);
  co_return std::nullopt;
}

}  // namespace quorvan::v1_client_service
