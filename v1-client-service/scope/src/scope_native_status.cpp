#include "scope_native_status.hpp"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async_wait.hpp"
#include "base/first_of.hpp"
#include "base/run_blocking.hpp"
#include "base/try.hpp"
#include "v1_client_service/scope_blocking_step.hpp"
#include "v1_gen2_control/native_dispatcher.hpp"

namespace quorvan::v1_client_service {

namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;
using Submitted = base::Result<ScopeGrantStatus, ServiceError>;

base::Result<ScopeNativeSample, ServiceError> failed(const char* text) {
  return base::fail(ServiceError::message(text));
}

}  // namespace

base::Result<std::chrono::nanoseconds, ServiceError> scope_tree_sample_deadline(
    const ScopeNativeSample& node) {
  auto stopped = [] {
    return base::fail(ServiceError::message("scope stopped after native status sample"));
  };
  if (!node.scope || !shared_deadline_pending(*node.scope)) {
    return base::fail(ServiceError::message("configuration retired after native status sample"));
  }
  if (scope_stopping(*node.scope)) return stopped();
  auto stop = node.scope->status.subscribe();
  if (stop.borrow().has_value() || stop.sender_gone()) return stopped();
  const auto left = node.status.deadline - Clock::now();
  if (left <= Clock::duration::zero()) {
    return base::fail(ServiceError::of(v1_gen2_control::native_redemption_error()));
  }
  std::chrono::nanoseconds least = left;
  for (const auto& child : node.children) {
    auto child_left = scope_tree_sample_deadline(child);
    if (!child_left) return child_left;
    least = std::min(least, child_left.value());
  }
  return least;
}

bool scope_tree_sample_current(const ScopeNativeSample& node) {
  if (node.state != 1) return false;
  for (const auto& child : node.children) {
    if (!scope_tree_sample_current(child)) return false;
  }
  return scope_tree_sample_deadline(node).ok();
}

std::vector<UdpRemoteSummary> collect_fresh_scope_samples(const ScopeNativeSample& node,
                                                          ScopeInstant now) {
  if (!scope_tree_sample_deadline(node)) return {};
  std::vector<UdpRemoteSummary> entries;
  if (node.udp.remotes_at && now - *node.udp.remotes_at <= std::chrono::seconds(3)) {
    entries = node.udp.remotes;
  }
  for (const auto& child : node.children) {
    auto more = collect_fresh_scope_samples(child, now);
    entries.insert(entries.end(), more.begin(), more.end());
  }
  return entries;
}

asio::awaitable<base::Result<ScopeNativeSample, ServiceError>> read_scope_native_status(
    std::shared_ptr<Gen2Scope> scope, ApplicationDigest application, ScopeStatusReader reader) {
  if (!scope_live(*scope)) co_return failed("scope stopped before native status");
  // Given up at the reader's limit; the step still runs to its end.
  asio::steady_timer limit(co_await asio::this_coro::executor, Clock::now() + reader.limit);
  // A sample never waits behind the owner's other steps (a refresh, a publication, a
  // retirement): it answers busy at once and the caller samples again later.
  if (scope->native_owner.busy()) co_return failed("scope status busy");
  auto submit = reader.submit ? reader.submit : ScopeStatusSubmission(submit_scope_native_status);
  auto step = [scope, submit = std::move(submit)] { return submit(*scope); };
  auto work = take_scope_work(scope->work);
  const auto owner = scope->native_owner.steps(reader.blocking);
  auto submitting = base::run_blocking(owner, std::move(step));
  auto limiting = limit.async_wait(asio::use_awaitable);
  auto raced = base::first_of(std::move(submitting), std::move(limiting));
  auto outcome = co_await std::move(raced);
  if (outcome.index() == 1) co_return failed(kScopeStatusReadElapsed);
  auto& answer = std::get<0>(outcome);
  if (!answer) co_return failed(kBlockingStepEnded);
  if (!*answer) co_return base::fail(answer->error());
  if (!scope_live(*scope)) co_return failed("scope stopped during native status");

  ScopeNativeSample sample;
  sample.state = 1;
  sample.scope = scope;
  sample.application = application;
  sample.status = answer->value();
  sample.session = scope->account_session;
  sample.published = scope->published_status;
  sample.observation = scope->last_native_observation;
  sample.udp = read_scope_udp_status(*scope);
  sample.udp_guard = scope->udp_started.borrow();
  sample.work = std::move(work);
  auto left = scope_tree_sample_deadline(sample);
  QUORVAN_CO_TRY(left);
  co_return sample;
}

asio::awaitable<base::Result<FamilyNativeStatus, ServiceError>> gather_family_native_status(
    std::vector<std::shared_ptr<Gen2Scope>> scopes, ApplicationDigest application,
    ScopeStatusReader reader) {
  if (scopes.empty()) co_return base::fail(ServiceError::message("application scopes absent"));
  if (scopes.size() != scopes.front()->family_scope_count) {
    co_return base::fail(ServiceError::message("application family scopes incomplete"));
  }
  std::optional<ScopeNativeSample> first;
  std::vector<ScopeNativeSample> others;
  for (const auto& scope : scopes) {
    auto read = read_scope_native_status(scope, application, reader);
    auto sample = co_await std::move(read);
    QUORVAN_CO_TRY(sample);
    if (!first) {
      first = std::move(sample).value();
    } else {
      others.push_back(std::move(sample).value());
    }
  }
  co_return FamilyNativeStatus{std::move(*first), std::move(others)};
}

}  // namespace quorvan::v1_client_service
