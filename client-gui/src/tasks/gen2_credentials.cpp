/*
 * Hands routing credentials to the route service over its pipe and decides when another attempt is
 * worthwhile. An exchange first gets an authorization for the installation, then sends one request
 * of bounded size. Submitting wraps this in retries: a first window for requests that were not
 * delivered, then a polling phase while the service answers that enrollment is pending. A refresh,
 * or a call tied to an earlier service epoch, gets a single exchange. Authorization and service
 * queries block, so they run on the target's pool and not on the coroutine's executor.
 */
#include "client_gui/tasks/gen2_credentials.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/json/record.hpp"
#include "base/run_blocking.hpp"
#include "client_core/settings/credentials.hpp"
#include "client_core/service/installation_authorization.hpp"
#include "client_core/service/service_states.hpp"

namespace quorvan::client_gui {
namespace asio = boost::asio;
namespace cc = client_core;
using Clock = std::chrono::steady_clock;

namespace {

Gen2StepFailure plain(std::string text) {
  Gen2StepFailure failure;
  failure.chain.emplace_back(std::move(text));
  return failure;
}

// The device key's entry as the installation answer reads it.
base::Result<std::string> read_device_key_entry(std::string_view entry) {
  auto text = cc::read_credential(entry);
  if (!text) return base::fail(text.error());
  if (!*text) return base::fail("installation device key unavailable");
  return std::move(**text);
}

// An installation by another account is also reported as unsubmitted, yet it is treated as final.
bool retryable(const Gen2StepFailure& failure) {
  return failure.unsubmitted && !failure.installed_by_another_account;
}

asio::awaitable<void> pause(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  auto waiting = timer.async_wait(asio::use_awaitable);
  co_await std::move(waiting);
}

// Whether the service manager says the route service is stopped: nothing will open its pipe
// until someone starts it, so waiting out the window would only hide that from the player.
asio::awaitable<bool> route_service_stopped(const Gen2PipeTarget& target) {
  auto query = [] { return cc::route_service_state().code == cc::ServiceStateCode::stopped; };
  auto asking = base::run_blocking(target.blocking_pool, std::move(query));
  auto stopped = co_await std::move(asking);
  // If the pool refuses the query, the answer is false and the retries go on.
  co_return stopped && *stopped;
}

// The exchange again and again, `pause` apart, while undelivered and before `until`, unless
// the route service is stopped.
asio::awaitable<Gen2PipeResult> exchange_until(const Gen2PipeTarget& target,
                                               const RoutingCredentials& credentials,
                                               Clock::time_point until,
                                               std::chrono::milliseconds between) {
  for (;;) {
    auto exchanging = exchange_gen2_credentials(target, credentials, false, std::nullopt);
    auto outcome = co_await std::move(exchanging);
    // The deadline is looked at after an exchange, so at least one is made, and it does not cut
    // short an exchange or pause under way.
    if (outcome || !retryable(outcome.error()) || Clock::now() >= until) co_return outcome;
    auto asking = route_service_stopped(target);
    if (co_await std::move(asking)) co_return outcome;
    co_await pause(between);
  }
}

}  // namespace

// A failed authorization is marked unsubmitted, which is what lets the retry loops try again. The
// lambda holds the credentials by reference, so they must stay alive until this coroutine has
// finished.
asio::awaitable<Gen2PipeResult> exchange_gen2_credentials(
    const Gen2PipeTarget& target, const RoutingCredentials& credentials, bool refresh,
    std::optional<api_types::Bytes16> prior_epoch) {
  auto answer = [&credentials] {
    return cc::authorize_installation({credentials.assertion, credentials.bearer},
                                      read_device_key_entry);
  };
  auto answering = base::run_blocking(target.blocking_pool, std::move(answer));
  auto answered = co_await std::move(answering);
  if (!answered || !*answered) {
    Gen2StepFailure failure;
    failure.unsubmitted = true;
    failure.chain.emplace_back(std::string("Gen2 request was not submitted"));
    if (!answered) {
      failure.chain.emplace_back(std::string("the blocking pool took no more work"));
    } else if (std::holds_alternative<cc::InstalledByAnotherAccount>(answered->error().kind)) {
      failure.installed_by_another_account = true;
      failure.chain.emplace_back(answered->error().display());
    } else {
      failure.chain.emplace_back(answered->error().display());
    }
    co_return base::fail(std::move(failure));
  }

  if (refresh && !prior_epoch) {
    co_return base::fail(plain("refresh requires the prior authenticated service epoch"));
  }
  api_types::V1Gen2CredentialsRequest request{refresh, credentials.assertion, credentials.bearer};
  // Measured on the serialized JSON, so escaping counts towards the bound.
  if (base::json::write_json(request).size() > kGen2CredentialRequestLimit) {
    co_return base::fail(plain("Gen2 credential request bound"));
  }
  // Named before the co_await: this compiler destroys a temporary of that expression twice.
  api_types::V1Gen2ClientCommand command{std::move(request)};
  auto sending = send_gen2_request(target, std::move(command), prior_epoch);
  co_return co_await std::move(sending);
}

bool is_enrollment_pending(const api_types::V1Gen2Acknowledgement& ack) {
  return ack.state == api_types::V1Gen2AcknowledgementState::refused &&
         ack.refusal == api_types::V1Gen2Refusal::enrollment_pending;
}

// Retries cover only a first submission. A reply other than a pending enrollment is returned at
// once. While enrollment is pending, the loop follows the Install Resume service, and when that
// service is not running it tries two fallback windows at most.
asio::awaitable<Gen2PipeResult> submit_gen2_credentials(const Gen2PipeTarget& target,
                                                        const RoutingCredentials& credentials,
                                                        bool refresh,
                                                        std::optional<api_types::Bytes16> prior_epoch,
                                                        Gen2CredentialTiming timing) {
  if (refresh || prior_epoch) {
    auto once = exchange_gen2_credentials(target, credentials, refresh, prior_epoch);
    co_return co_await std::move(once);
  }
  auto trying = exchange_until(target, credentials, Clock::now() + timing.first_window,
                               timing.retry_pause);
  auto first = co_await std::move(trying);
  if (!first || !is_enrollment_pending(first->acknowledgement)) co_return first;

  // The installation is still enrolling: ask again while the Install Resume service finishes it.
  const auto limit = Clock::now() + timing.enrollment_limit;
  // Always a reply that says enrollment is pending; the caller gets it if the limit passes while
  // the service is still active.
  Gen2Reply latest = std::move(*first);
  bool fell_back = false;
  for (;;) {
    co_await pause(timing.enrollment_poll);
    auto query = [] { return cc::is_install_resume_active(); };
    auto asking = base::run_blocking(target.blocking_pool, std::move(query));
    auto running = co_await std::move(asking);
    // Three layers are checked: the pool took the query, the query gave an answer, and the service
    // is active. A failure in either of the first two counts as not running and leads to the
    // fallback below.
    if (running && *running && **running) {
      if (Clock::now() >= limit) co_return latest;
      auto asking_again = exchange_gen2_credentials(target, credentials, false, std::nullopt);
      auto again = co_await std::move(asking_again);
      if (!again) {
        // Nothing was delivered, so the last pending reply still holds; the loop pauses and checks
        // the service again.
        if (retryable(again.error())) continue;
        co_return again;
      }
      if (!is_enrollment_pending(again->acknowledgement)) co_return again;
      latest = std::move(*again);
      continue;
    }
    // The service may have finished enrolling just before it ended, so the request gets a retry
    // window of its own here, even when the limit has already passed.
    auto falling_back = exchange_until(target, credentials,
                                       Clock::now() + timing.fallback_window, timing.retry_pause);
    auto outcome = co_await std::move(falling_back);
    if (fell_back || Clock::now() >= limit || !outcome ||
        !is_enrollment_pending(outcome->acknowledgement)) {
      co_return outcome;
    }
    // One more round follows, in case the service has started again; a second fallback returns
    // whatever it got.
    fell_back = true;
    latest = std::move(*outcome);
  }
}

}  // namespace quorvan::client_gui
