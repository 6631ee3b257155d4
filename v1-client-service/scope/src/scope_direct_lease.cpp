#include "v1_client_service/scope_direct_lease.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>

#include "base/async_wait.hpp"
#include "base/run_blocking.hpp"
#include "fence_watch.hpp"
#include "platform/processes/executable_identity.hpp"
#include "platform/ipc/fence_events.hpp"
#include "v1_client_service/scope_admission.hpp"
#include "v1_client_service/scope_blocking_step.hpp"
#include "v1_client_service/scope_grant.hpp"
#include "v1_client_service/service_kinds.hpp"
#include "v1_client_service/shared_routines.hpp"

namespace quorvan::v1_client_service {

namespace {

using namespace std::chrono_literals;
ScopeInstant now() { return std::chrono::steady_clock::now(); }

class DriverDirectLease final : public DirectNativeLease {
 public:
  explicit DriverDirectLease(std::shared_ptr<v1_gen2_control::AdmissionClient> target)
      : target_(std::move(target)) {}
  base::Result<ScopeInstant, ServiceError> request(std::chrono::milliseconds length) override {
    // The lease is counted from before the request, so it never outlasts the driver's.
    const ScopeInstant asked = now();
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(length);
    const auto rest = std::chrono::duration_cast<std::chrono::nanoseconds>(length - whole);
    auto granted = v1_gen2_control::admission_lease_direct(*target_, whole.count(), rest.count());
    if (!granted) return base::fail(admission_service_error(granted.error()));
    return asked + std::chrono::milliseconds(*granted);
  }
  // The lease's task and its session's retirement may both release it; the second is told it
  // is released rather than revoking the admission's next authorization.
  base::Result<void, RetirementFailure> release() override {
    return release_lane_.call([this]() -> base::Result<void, RetirementFailure> {
      if (released_) return {};
      auto revoked = v1_gen2_control::admission_revoke(*target_);
      if (!revoked) {
        return base::fail(
            RetirementFailure{revoked.error().io.windows_error, revoked.error().io.text});
      }
      released_ = true;
      return {};
    });
  }

 private:
  std::shared_ptr<v1_gen2_control::AdmissionClient> target_;
  // Owns `released_`; the revoke runs in its job, so two releases never both reach the driver.
  ScopeLane release_lane_;
  bool released_ = false;
};

bool authorised(Gen2Scope& scope, const SelectionAuthorityFlag& selection_authority) {
  return scope_account_live(scope) && shared_deadline_pending(scope) && selection_authority.load();
}

// When the scope's approved configuration lapses: a time, never notified.
ScopeInstant configuration_lapse(Gen2Scope& scope) {
  return scope.configuration_deadline.value_or(ScopeInstant{});
}

bool siblings_retired(const std::vector<base::Broadcast<bool>::Receiver>& siblings) {
  return std::all_of(siblings.begin(), siblings.end(),
                     [](const auto& sibling) { return !sibling || sibling.borrow(); });
}

// The game file's events, heard while the lease lasts; none when the scope has no fence or its
// file cannot be heard, and then the lease goes as after a change.
std::shared_ptr<platform::FenceEvents> hear_game_file(Gen2Scope& scope,
                                                      const boost::asio::any_io_executor& executor,
                                                      DirectLeaseState& state) {
  std::shared_ptr<platform::FenceEvents> file_events;
  const std::shared_ptr<const platform::FencedExecutable> fence = scope.game_file_fence.borrow();
  if (fence) {
    auto heard = platform::watch_fence_events(executor, fence);
    if (heard) file_events = std::move(heard).value();
  }
  if (!file_events) state.file_changed.store(true);
  return file_events;
}

// Until when a lease that was refused, or granted after the authority went, is released: after
// the granted deadline, or after the length asked for (none asked: at once).
ScopeInstant refused_release_deadline(
    const std::optional<base::Result<ScopeInstant, ServiceError>>& granted,
    DirectLeaseState& state) {
  if (granted && *granted) return **granted + kDirectReleaseAfterDeadline;
  const auto length = state.lane.call([&] { return state.length; });
  return now() + (length ? *length + 1s : 0s);
}

// The release's outcome as its event's code: 0 released, the system's error code when it gave
// one, otherwise -1.
std::int32_t release_code(
    const std::optional<base::Result<void, RetirementFailure>>& released) {
  if (released && *released) return 0;
  if (released && released->error().windows_error &&
      *released->error().windows_error <= 0x7FFFFFFFu) {
    return static_cast<std::int32_t>(*released->error().windows_error);
  }
  return -1;
}

boost::asio::awaitable<void> wait_until(const std::shared_ptr<base::Waker>& waker, ScopeInstant at) {
  co_await base::wait_notified(waker, at);
}

// Every earlier scope of the application retired, while the authority holds; otherwise why the
// pending request was cancelled.
boost::asio::awaitable<std::optional<std::string>> drain_siblings(
    Gen2Scope& scope, const SelectionAuthorityFlag& authority,
    std::vector<base::Broadcast<bool>::Receiver>& siblings,
    const std::shared_ptr<base::Waker>& waker, ScopeInstant drain_limit) {
  for (auto& sibling : siblings) {
    if (sibling) sibling.add_waker(waker);
  }
  while (!siblings_retired(siblings)) {
    const bool still = authorised(scope, authority);
    if (still && now() < drain_limit) {
      co_await wait_until(waker, std::min(drain_limit, configuration_lapse(scope)));
      continue;
    }
    post_scope_event(scope, "native_direct_pending_cancelled", 1);
    co_return still ? "sibling_drain_limit" : "authority_retired";
  }
  co_return std::nullopt;
}

// The backend proof, asked of the host on the blocking pool (it takes the session's lock).
boost::asio::awaitable<std::optional<base::Result<ScopeInstant>>> check_backend_proof(
    const v1_gen2_tcp::BlockingSpawner& blocking, std::shared_ptr<HostPort> host,
    std::shared_ptr<LockedAccountSession> session) {
  const std::function<base::Result<ScopeInstant>()> check_proof =
      [host, session]() -> base::Result<ScopeInstant> { return host->proof_deadline(session); };
  co_return co_await base::run_blocking(blocking, check_proof);
}

// The release, retried no sooner than 1 s after a failure, until its deadline.
boost::asio::awaitable<void> release_lease(const v1_gen2_tcp::BlockingSpawner& blocking,
                                           Gen2Scope& scope,
                                           std::shared_ptr<DirectNativeLease> lease,
                                           DirectLeaseState& state, bool forced,
                                           ScopeInstant release_deadline) {
  std::optional<ScopeInstant> retry_at;
  const std::function<base::Result<void, RetirementFailure>()> release = [lease] {
    return lease->release();
  };
  for (;;) {
    const bool wanted = forced || state.file_changed.load();
    if (wanted && (!retry_at || now() >= *retry_at)) {
      auto releasing = base::run_blocking(blocking, release);
      auto released = co_await std::move(releasing);
      const std::int32_t code = release_code(released);
      post_scope_event(scope, "native_direct_revoke", code);
      if (code == 0) co_return;
      retry_at = now() + 1s;
    }
    if (now() >= release_deadline) co_return;
    // A release not yet wanted waits for the game file's change; a failed one for its retry.
    const bool retrying = forced || state.file_changed.load();
    const ScopeInstant until =
        retrying && retry_at ? std::min(release_deadline, *retry_at) : release_deadline;
    co_await wait_until(state.wake, until);
  }
}

}  // namespace

std::shared_ptr<DirectNativeLease> driver_direct_native_lease(
    std::shared_ptr<v1_gen2_control::AdmissionClient> target) {
  return std::make_shared<DriverDirectLease>(std::move(target));
}

base::Result<ScopeInstant, ServiceError> request_native_direct_lease(
    const std::shared_ptr<Gen2Scope>& scope, const SelectionAuthorityFlag& selection_authority,
    DirectNativeLease& lease, ScopeInstant proof_deadline,
    const std::shared_ptr<DirectLeaseState>& state) {
  const auto fence = scope->game_file_fence.borrow();
  if (!fence) return base::fail(ServiceError::message(kind_names::kFenceBrokenText));
  if (auto verified = platform::reverify_fenced_executable(*fence); !verified) {
    return base::fail(ServiceError::message(verified.error().message));
  }
  if (!authorised(*scope, selection_authority)) {
    return base::fail(ServiceError::message("Direct cancelled before native lease"));
  }
  std::shared_ptr<std::atomic<bool>> file_changed(state, &state->file_changed);
  if (auto authorized =
          authorize_executable_fence(*fence, scope, std::move(file_changed), state->wake);
      !authorized) {
    return base::fail(std::move(authorized).error());
  }
  auto length = scope_grant_budget(proof_deadline);
  if (!length) return base::fail(std::move(length).error());
  state->lane.call([&] {
    if (!state->length) state->length = *length;
  });
  return lease.request(*length);
}

boost::asio::awaitable<void> direct_lease_task(DirectLeaseInputs inputs,
                                               base::OneShot<bool>::Sender outcome) {
  auto& scope = *inputs.scope;
  const auto& authority = *inputs.selection_authority;
  if (!inputs.log_pending_end) {
    inputs.log_pending_end = [enabled = inputs.log_pending_ends](const std::string& reason) {
      log_pending_direct_ended(enabled, reason);
    };
  }
  auto not_pending = [&] {
    if (inputs.pending) inputs.pending->fetch_sub(1);
  };
  auto refuse = [&](const std::string& reason) {
    inputs.log_pending_end(reason);
    not_pending();
    outcome.send(false);
  };
  if (!inputs.host) {
    // Without the host the lease could not follow the session's proof.
    refuse("no_host");
    co_return;
  }
  // Every source the task waits on notifies this one waker. The account's live flag falls only
  // with its session's stop signal, which is heard instead.
  auto waker = std::make_shared<base::Waker>();
  auto authority_changes = authority.subscribe();
  authority_changes.add_waker(waker);
  base::StopFlag::Receiver account_stop;
  if (scope.account_session) {
    account_stop = inputs.host->account_stop(scope.account_session);
    account_stop.add_waker(waker);
  }
  const auto drain_limit = now() + kSiblingDrainLimit;

  auto draining = drain_siblings(scope, authority, inputs.siblings_retired, waker, drain_limit);
  if (auto cancelled = co_await std::move(draining)) {
    refuse(*cancelled);
    co_return;
  }

  auto checking = check_backend_proof(inputs.blocking, inputs.host, scope.account_session);
  auto proof = co_await std::move(checking);
  if (!proof || !*proof) {
    refuse("session_lapsed");
    co_return;
  }
  if (!scope_account_live(scope) || !shared_deadline_pending(scope)) {
    refuse("authority_retired");
    co_return;
  }

  // The request and its outcome.
  auto state = std::make_shared<DirectLeaseState>();
  state->wake = waker;
  auto held_scope = inputs.scope;
  auto lease = inputs.lease;
  auto authority_ref = inputs.selection_authority;
  const ScopeInstant proof_deadline = **proof;
  const std::function<base::Result<ScopeInstant, ServiceError>()> ask = [held_scope, lease,
                                                                         authority_ref,
                                                                         proof_deadline, state] {
    return request_native_direct_lease(held_scope, *authority_ref, *lease, proof_deadline, state);
  };
  auto asking = base::run_blocking(inputs.blocking, ask);
  auto granted = co_await std::move(asking);
  // The fence's file events, heard while the lease lasts; they tell the lease's authority.
  std::shared_ptr<platform::FenceEvents> file_events;
  if (granted && *granted) {
    const auto executor = co_await boost::asio::this_coro::executor;
    file_events = hear_game_file(scope, executor, *state);
  }
  bool forced = true;
  ScopeInstant release_deadline;
  if (granted && *granted && authorised(scope, authority)) {
    const ScopeInstant lease_deadline = **granted;
    post_scope_event(scope, "native_direct_ack", 0);
    not_pending();
    outcome.send(true);
    // Held while everything holds, looked at again on each change of the account, the
    // selection's authority or the game file, and when the lease or the configuration runs out.
    if (inputs.change) inputs.change.add_waker(waker);
    for (;;) {
      if (!authorised(scope, authority)) break;
      if (state->file_changed.load()) break;
      if (now() >= lease_deadline) {
        forced = false;
        break;
      }
      if (inputs.change) inputs.change.borrow_and_update();
      co_await wait_until(waker, std::min(lease_deadline, configuration_lapse(scope)));
    }
    release_deadline = lease_deadline + kDirectReleaseAfterDeadline;
  } else {
    refuse("native_refused");
    release_deadline = refused_release_deadline(granted, *state);
  }

  co_await release_lease(inputs.blocking, scope, lease, *state, forced, release_deadline);
}

}  // namespace quorvan::v1_client_service
