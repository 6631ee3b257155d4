#include "v1_client_service/scope_lifecycle.hpp"

#include "base/async_wait.hpp"
#include "base/first_of.hpp"
#include "base/run_blocking.hpp"
#include "scope_udp_native.hpp"
#include "v1_client_service/scope_blocking_step.hpp"
#include "v1_client_service/scope_grant.hpp"

namespace quorvan::v1_client_service {

namespace {

ScopeInstant now() { return std::chrono::steady_clock::now(); }

bool changed(const base::Broadcast<std::uint64_t>::Receiver& receiver) {
  return receiver && (receiver.has_changed() || receiver.sender_gone());
}

void stop_for_lost_fence(Gen2Scope& scope) {
  ScopeEndRecord record;
  record.origin = ScopeStopOrigin::game_file_lost;
  record.stopped_at = now();
  stop_scope_with_status(scope, record);
  post_scope_event(scope, "game_file_lost", 0);
}

void stop_with(Gen2Scope& scope, ScopeStopOrigin origin, ScopeStopOp op) {
  ScopeEndRecord record;
  record.origin = origin;
  record.operation = op;
  record.stopped_at = now();
  stop_scope_with_status(scope, record);
}

// Expiry, and whether the proof moved far enough for a refresh.
enum class Grant { none, expired, current, due };
Grant grant_state(Gen2Scope& scope, ScopeInstant proof_deadline) {
  const auto deadline = scope.grant_deadline.borrow();
  if (!deadline) return Grant::none;
  if (now() >= *deadline) return Grant::expired;
  const auto followed = scope.grant_proof_instant.borrow();
  return followed && proof_deadline > *followed + kRefreshThreshold ? Grant::due : Grant::current;
}

// A refresh that failed, or ended abnormally, stops the scope; a lost fence is why first.
void stop_for_failed_refresh(Gen2Scope& scope, const std::optional<ScopePublication>& refreshed) {
  if (check_game_file_fence(scope)) {
    stop_for_lost_fence(scope);
  } else if (!refreshed) {
    stop_with(scope, ScopeStopOrigin::grant_refresh, ScopeStopOp::refresh);
  } else {
    stop_scope_with_status(
        scope, classify_worker_failure(ScopeStopOrigin::grant_refresh, ScopeStopOp::refresh,
                                       refreshed->error(), now()));
  }
}

// The grant loop; returns when the scope is to take its stop path.
boost::asio::awaitable<void> keep_grant(std::shared_ptr<Gen2Scope> scope,
                                        v1_gen2_tcp::BlockingSpawner& blocking,
                                        std::shared_ptr<HostPort> host) {
  auto stop = scope->stop_signal.subscribe();
  auto revision = scope->account_revision;
  auto proof_moved = host->proof_changes(scope->account_session);
  for (;;) {
    // Conditions that leave without a record of their own, then the fence.
    if (!scope_live(*scope)) {
      co_return;
    }
    if (check_game_file_fence(*scope)) {
      stop_for_lost_fence(*scope);
      co_return;
    }
    if (proof_moved) proof_moved.borrow_and_update();

    // The session's proof, asked of the host on the blocking pool (it takes the session's
    // lock). While it runs, a signal ends the loop and the fence is looked at every pass period;
    // both are looked at again when the proof comes, so that they win over it.
    auto proof = base::start_blocking(
        blocking, [host, session = scope->account_session]() -> base::Result<ScopeInstant> {
          return host->proof_deadline(session);
        });
    std::optional<base::Result<ScopeInstant>> checked;
    for (;;) {
      if (changed(revision) || changed(stop)) co_return;
      if (check_game_file_fence(*scope)) {
        stop_for_lost_fence(*scope);
        co_return;
      }
      auto proving = base::receive(proof);
      auto signalled = base::until_changed(stop, revision);
      auto pass = base::pause_for(kGrantPassPeriod);
      auto either = base::first_of(std::move(signalled), std::move(pass));
      auto raced = co_await base::first_of(std::move(proving), std::move(either));
      if (raced.index() == 0) {
        checked = std::get<0>(std::move(raced));
        if (changed(revision) || changed(stop)) co_return;
        if (check_game_file_fence(*scope)) {
          stop_for_lost_fence(*scope);
          co_return;
        }
        break;
      }
    }
    if (!checked || !*checked) {
      stop_with(*scope, ScopeStopOrigin::session_lapsed, ScopeStopOp::none);
      co_return;
    }
    const ScopeInstant proof_deadline = **checked;

    const Grant grant = grant_state(*scope, proof_deadline);
    if (grant == Grant::expired) {
      stop_with(*scope, ScopeStopOrigin::grant_expired, ScopeStopOp::none);
      co_return;
    }

    // The refresh, waited for to its end even when a signal asks the scope to stop first.
    if (grant == Grant::due) {
      const auto owner = scope->native_owner.steps(blocking);
      auto refresh = base::start_blocking(
          owner, [scope, proof_deadline] { return refresh_native_grant(*scope, proof_deadline); });
      std::optional<ScopePublication> refreshed;
      bool finished = false;
      if (!changed(revision) && !changed(stop)) {
        auto refreshing = base::receive(refresh);
        auto signalled = base::until_changed(stop, revision);
        auto raced = co_await base::first_of(std::move(refreshing), std::move(signalled));
        if (raced.index() == 0) {
          refreshed = std::get<0>(std::move(raced));
          finished = true;
        }
      }
      // A signal seen before the refresh ended, or with its end, asks the scope to stop.
      if (!finished || changed(revision) || changed(stop)) request_scope_stop(*scope);
      if (!finished) {
        auto refreshing = base::receive(refresh);
        refreshed = co_await std::move(refreshing);
      }
      if (!refreshed || !*refreshed) {
        stop_for_failed_refresh(*scope, refreshed);
        co_return;
      }
    }

    // The pass period, shortened by a signal; what shortened it counts as seen.
    {
      auto signalled = base::until_changed(stop, revision, proof_moved);
      auto pass = base::pause_for(kGrantPassPeriod);
      (void)co_await base::first_of(std::move(signalled), std::move(pass));
    }
    stop.borrow_and_update();
    if (revision) revision.borrow_and_update();
  }
}

}  // namespace

boost::asio::awaitable<void> scope_lifecycle_task(
    std::shared_ptr<Gen2Scope> scope, base::OneShot<ScopePublication>::Receiver publication,
    base::OneShot<std::optional<ServiceError>>::Sender outcome, ScopeLifecycleLinks links) {
  // The publication: its failure (an abnormal end is one too) stops the scope.
  const auto published = co_await base::receive(publication);
  std::optional<ServiceError> failure;
  if (!published) {
    failure = ServiceError::message("scope publication ended abnormally");
  } else if (!*published) {
    failure = published->error();
  } else if (!links.host) {
    // Without the host the grant could not follow the session's proof.
    failure = ServiceError::message("scope lifecycle without a host");
  }
  if (failure) {
    stop_scope_with_status(*scope, classify_worker_failure(ScopeStopOrigin::publication_failed,
                                                           ScopeStopOp::publish, *failure, now()));
  }
  outcome.send(failure);

  // The grant loop; a stopped scope leaves it at once.
  if (!failure) co_await keep_grant(scope, links.blocking, links.host);

  // The stop path, at the driver unless the caller gave its own steps.
  auto failure_of = [](const ServiceError& error) {
    const auto* io = error.find_in_chain<IoError>();
    return RetirementFailure{io ? io->windows_error : std::nullopt, error.display()};
  };
  if (!links.retirement.revoke_fence) {
    links.retirement.revoke_fence = [scope, failure_of]() -> base::Result<void, RetirementFailure> {
      auto released = release_scope_native_hold(*scope);
      if (!released) return base::fail(failure_of(released.error()));
      return {};
    };
  }
  if (!links.retirement.retire) {
    links.retirement.retire = [scope, failure_of]() -> base::Result<void, RetirementFailure> {
      auto retired = retire_scope_native_state(*scope);
      if (!retired) return base::fail(failure_of(retired.error()));
      return {};
    };
  }
  // A failed retirement samples what the driver reports of the scope, at most every 10 s.
  if (!links.retirement.sample_failure) {
    links.retirement.sample_failure = [](Gen2Scope& held) {
      return query_native_udp_scope_status(held);
    };
  }
  if (!links.retirement.release_game_file) {
    links.retirement.release_game_file = [weak = std::weak_ptr(scope)] {
      if (auto held = weak.lock()) {
        held->game_file_released.send(true);
        release_game_file_fence(*held);
      }
    };
  }
  co_await retire_stopped_scope(scope, std::move(links.retirement), links.signals,
                                std::move(links.blocking));
}

}  // namespace quorvan::v1_client_service
