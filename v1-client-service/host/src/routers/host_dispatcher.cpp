#include "host_dispatcher.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <utility>

#include "base/async_wait.hpp"
#include "base/first_of.hpp"
#include "base/run_blocking.hpp"
#include "host_completion_observer.hpp"
#include "platform/files/machine_root.hpp"
#include "v1_client_service/blocking_job.hpp"
#include "v1_client_service/gen2_failure_step.hpp"
#include "v1_client_service/service_event_log.hpp"
#include "v1_client_service/service_kinds.hpp"

namespace quorvan::v1_client_service {

namespace asio = boost::asio;

namespace {

// The end kinds of a scope stop after which the game may still be running without routing.
bool is_listed_end_kind(std::uint8_t kind) {
  return kind == 5 || kind == 6 || kind == 7 || (kind >= 11 && kind <= 15);
}

ServiceError timed_out() {
  return ServiceError::of(IoError::other("deadline has elapsed"));
}

bool stop_now(StopFlag::Receiver& stop) {
  return stop.borrow_and_update() || stop.sender_gone();
}

using Verified = std::vector<std::vector<VerifiedExecutable>>;

// The permit raced against the stop, which is looked at first, also when the permit comes
// (`stopped` then set; a permit taken meanwhile goes back): a stop must not sit out a permit's
// time limit.
asio::awaitable<std::shared_ptr<TaskPermit>> take_permit(std::shared_ptr<TaskPermits> permits,
                                                         Clock::time_point until,
                                                         StopFlag::Receiver& stop, bool& stopped) {
  stopped = stop_now(stop);
  if (stopped) co_return nullptr;
  auto stopping = base::until_stopped(stop);
  auto taking = wait_permit(std::move(permits), until);
  auto raced = co_await base::first_of(std::move(stopping), std::move(taking));
  stopped = stop_now(stop);
  if (stopped || raced.index() == 0) co_return nullptr;
  co_return std::get<1>(std::move(raced));
}

// Both permits, then every executable verified on the blocking pool; the thread keeps the
// permits until it ends, also past a time limit or a stop. A stop seen in any of the three
// waits ends the preparation at once without failure (`stopped` then set).
asio::awaitable<base::Result<Verified, ServiceError>> prepare(
    const std::vector<DispatchRecord>& records, bool& stopped, AutomaticDispatcherInputs& in) {
  const auto& limits = in.steps.limits;
  auto start = co_await take_permit(in.start_permits, Clock::now() + limits.start_permit,
                                    in.stop, stopped);
  if (stopped) co_return Verified{};
  if (!start) co_return base::fail(with_failure_step(timed_out(), dispatch_stage::kWaiting));
  auto process = co_await take_permit(in.process_permits, Clock::now() + limits.process_permit,
                                      in.stop, stopped);
  if (stopped) co_return Verified{};
  if (!process) co_return base::fail(with_failure_step(timed_out(), dispatch_stage::kWaiting));

  auto progress = std::make_shared<std::atomic<std::uint16_t>>(2);
  const auto until = Clock::now() + limits.verification;
  auto job = [progress, records, verify = in.steps.verify, start, process] {
    base::Result<Verified, ServiceError> outcome = Verified{};
    for (const auto& record : records) {
      std::vector<VerifiedExecutable> verified;
      for (const auto& path : record.executables) {
        progress->store(1);
        auto one = verify(record, path);
        if (!one) {
          outcome = base::fail(one.error());
          break;
        }
        verified.push_back(std::move(one).value());
      }
      if (!outcome) break;
      outcome.value().push_back(std::move(verified));
    }
    return outcome;
  };
  auto verification = try_start_blocking(in.steps.spawn_blocking, job);
  if (!verification) {
    co_return base::fail(
        with_failure_step(ServiceError::message("executable verification not started"),
                          dispatch_stage::kPreparation));
  }
  start.reset();
  process.reset();
  // The stop is looked at first whenever the wait ends, so a stop that came with the result
  // wins over it.
  std::optional<base::Result<Verified, ServiceError>> result;
  stopped = stop_now(in.stop);
  if (!stopped) {
    auto verifying = base::receive(*verification);
    auto bounded = wait_or_stop(until - Clock::now(), in.stop);
    auto raced = co_await base::first_of(std::move(verifying), std::move(bounded));
    if (raced.index() == 0) {
      result = std::move(std::get<0>(raced));
    } else {
      // A result that came by the bound still counts: the lost wait left it.
      (void)verification->try_take(result);
    }
    stopped = stop_now(in.stop);
  }
  if (stopped) co_return Verified{};
  if (result) {
    if (!*result) {
      co_return base::fail(with_failure_step(result->error(), dispatch_stage::kPreparation));
    }
    co_return std::move(*result);
  }
  const auto stage =
      progress->load() == 1 ? dispatch_stage::kVerifying : dispatch_stage::kWaiting;
  co_return base::fail(with_failure_step(timed_out(), stage));
}

base::Status start_listener(const DispatchRecord& record, const std::shared_ptr<Gen2Scope>& scope,
                            AutomaticDispatcherInputs& in) {
  if (!scope_grant_valid(*scope)) return base::fail("game is not ProtectedReady");
  if (scope->listener_started.borrow()) return base::fail("listener dispatcher already started");
  scope->listener_started.send(true);
  in.steps.spawn_listener(record, scope, in.link);
  return {};
}

base::Status start_udp(const DispatchRecord& record, const std::shared_ptr<Gen2Scope>& scope,
                       AutomaticDispatcherInputs& in) {
  if (!scope_grant_valid(*scope)) return base::fail("UDP scope not ready");
  if (scope->udp_started.borrow()) return base::fail("UDP dispatcher already started");
  scope->udp_started.send(true);
  in.steps.spawn_udp(record, scope, in.link);
  return {};
}

// Publishes and starts every verified executable in order; none when every one started or the
// stop was seen (`stopped` then set).
asio::awaitable<std::optional<ServiceError>> start_every_record(
    const std::vector<DispatchRecord>& records, const Verified& verified,
    std::vector<std::shared_ptr<Gen2Scope>>& scopes, bool& stopped, AutomaticDispatcherInputs& in) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  for (std::size_t r = 0; r < records.size(); ++r) {
    const auto& record = records[r];
    for (const auto& executable : verified[r]) {
      stopped = stop_now(in.stop);
      if (stopped) co_return std::nullopt;
      asio::steady_timer limit(executor, in.steps.limits.publication);
      auto publishing = in.steps.publish(in.owner, record, executable);
      auto expiry = limit.async_wait(asio::use_awaitable);
      auto published = co_await (std::move(publishing) || std::move(expiry));
      if (published.index() == 1) {
        co_return with_failure_step(timed_out(), dispatch_stage::kPublication);
      }
      auto scope = std::get<0>(std::move(published));
      if (!scope) co_return scope.error();
      scopes.push_back(scope.value());
      stopped = stop_now(in.stop);
      if (stopped) co_return std::nullopt;
      if (auto started = start_listener(record, scope.value(), in); !started) {
        co_return with_failure_step(ServiceError::message(started.error().message),
                                    dispatch_stage::kListener);
      }
      if (record.udp_plan) {
        if (auto started = start_udp(record, scope.value(), in); !started) {
          co_return with_failure_step(ServiceError::message(started.error().message),
                                      dispatch_stage::kUdp);
        }
      }
    }
  }
  co_return std::nullopt;
}

// The scope's forced native sample on the blocking pool, waited for within the limit; a longer
// one finishes alone.
asio::awaitable<void> force_native_sample(const std::shared_ptr<Gen2Scope>& scope,
                                          AutomaticDispatcherInputs& in) {
  if (!in.steps.force_native_sample || !in.steps.spawn_blocking) co_return;
  auto sampled = base::start_blocking(
      in.steps.spawn_blocking, [scope, sample = in.steps.force_native_sample] { sample(*scope); });
  asio::steady_timer limit(co_await asio::this_coro::executor, in.steps.limits.native_sample);
  auto sampling = base::receive(sampled);
  auto expiry = limit.async_wait(asio::use_awaitable);
  (void)co_await base::first_of(std::move(sampling), std::move(expiry));
}

// The routing's own account of a scope that stopped itself, as its self-stop event reads.
std::string self_stop_text(Gen2Scope& scope, const ScopeEndRecord& ended, const std::string& game) {
  const auto report = build_self_stop_report(scope.journal, ended, Clock::now());
  return format_self_stop_line(report, game, platform::current_process_id());
}

// Until a stop (none) or a scope whose grant lapsed (the run's failure).
asio::awaitable<std::optional<RunFailure>> monitor(std::vector<std::shared_ptr<Gen2Scope>>& scopes,
                                                   const std::string& game,
                                                   AutomaticDispatcherInputs& in) {
  while (true) {
    if (stop_now(in.stop)) co_return std::nullopt;
    const bool valid = std::all_of(scopes.begin(), scopes.end(),
                                   [](const auto& scope) { return scope_grant_valid(*scope); });
    if (!valid) break;
    auto stopped = co_await wait_or_stop(in.steps.limits.grant_check, in.stop);
    if (stopped) co_return std::nullopt;
  }
  RunFailure failure{with_failure_step(ServiceError::message("prearmed native scope stopped"),
                                       dispatch_stage::kScopeStopped),
                     std::nullopt, std::nullopt};
  bool taken_any = false;
  for (const auto& scope : scopes) {
    auto taken = take_scope_failure(*scope);
    if (!taken) continue;
    taken_any = true;
    failure.error = with_failure_step(*taken, dispatch_stage::kUdp);
    if (const auto ended = scope->ending.record())
      failure.stop_end_kind = static_cast<std::uint8_t>(ended->origin);
    break;
  }
  // Without a failure of its own, the run names the stop its first stopped scope recorded: a
  // stop some request asked for (a Direct) is then told apart from a lost grant.
  for (std::size_t i = 0; !taken_any && i < scopes.size(); ++i) {
    const auto ended = scopes[i]->ending.record();
    if (!ended) continue;
    failure.error = with_scope_stop(
        failure.error,
        GameSetupStop{static_cast<std::uint8_t>(ended->origin),
                      static_cast<std::uint8_t>(ended->operation), ended->ntstatus, ended->win32,
                      ended->stopped_at});
    break;
  }
  for (const auto& scope : scopes) {
    if (scope_grant_valid(*scope) || scope->status.borrow()) continue;
    ScopeEndRecord lapsed;
    lapsed.origin = ScopeStopOrigin::grant_expired;
    lapsed.stopped_at = Clock::now();
    stop_scope_with_status(*scope, lapsed);
  }
  // A scope that stopped itself is reported with a fresh driver sample.
  for (const auto& scope : scopes) {
    const std::optional<ScopeEndRecord> ended = scope->status.borrow();
    if (!ended || !is_listed_end_kind(static_cast<std::uint8_t>(ended->origin))) continue;
    auto sampling = force_native_sample(scope, in);
    co_await std::move(sampling);
    if (in.steps.publish_event) {
      in.steps.publish_event(event_id::kRoutingStoppedItself, self_stop_text(*scope, *ended, game));
    }
  }
  co_return failure;
}

// Stops and retires every scope of the run; whether the game still runs after a listed stop.
asio::awaitable<bool> end_run(std::optional<RunFailure>& failure,
                              std::vector<std::shared_ptr<Gen2Scope>>& scopes,
                              RestartState& restart, AutomaticDispatcherInputs& in) {
  bool file_change = false;
  if (failure) {
    const bool fence_lost = std::any_of(
        scopes.begin(), scopes.end(), [](const auto& scope) { return scope->fence_lost.borrow(); });
    if (fence_lost) {
      failure->error = with_failure_step(fence_broken_error(), dispatch_stage::kVerifying);
      failure->stop_end_kind.reset();
    }
    failure->record = probe_failure(failure->error);
    file_change = is_game_file_change(*failure, restart.ready.quiet_attempts);
    if (file_change) in.flags.game_files_waiting->store(true);
  }
  for (const auto& scope : scopes) request_scope_stop(*scope);
  bool running = false;
  if (failure && !file_change && failure->stop_end_kind &&
      is_listed_end_kind(*failure->stop_end_kind) && in.steps.game_running) {
    auto probe = base::start_blocking(in.steps.spawn_blocking, in.steps.game_running);
    auto probing = base::receive(probe);
    const auto probed = co_await std::move(probing);
    running = probed && probed->ok() && probed->value();
  }
  for (const auto& scope : scopes) co_await in.steps.stop_and_retire(scope);
  scopes.clear();
  co_return running;
}

}  // namespace

asio::awaitable<std::optional<ServiceError>> automatic_dispatcher(AutomaticDispatcherInputs in) {
  std::vector<DispatchRecord> records;
  records.push_back(std::move(in.record));
  for (auto& companion : records.front().companions) records.push_back(std::move(companion));
  records.front().companions.clear();
  std::vector<std::string> paths;
  for (const auto& record : records) {
    paths.insert(paths.end(), record.executables.begin(), record.executables.end());
  }
  const std::string game = records.front().game_name;
  RestartState restart;

  // Every way out restores the router's flags and wait reason.
  auto finish = [&in](std::optional<ServiceError> outcome) {
    in.flags.game_files_waiting->store(false);
    in.flags.previous_owner_waiting->store(false);
    in.state->send(std::string{});
    return outcome;
  };

  while (true) {
    if (restart.ready.quiet_attempts != 0) {
      in.flags.game_files_waiting->store(true);
      auto quiet =
          co_await game_files_quiet_wait(paths, quiet_wait_delay(restart.ready.quiet_attempts),
                                         quiet_wait_limit(restart.ready.ever_ready), in.stop,
                                         in.steps.spawn_blocking, in.steps.take_snapshot);
      if (!quiet) co_return finish(quiet.error());
      if (quiet.value() == QuietWaitEnd::stopped) co_return finish(std::nullopt);
    }

    std::vector<std::shared_ptr<Gen2Scope>> scopes;
    std::optional<RunFailure> failure;
    bool stopped = false;
    auto prepared = co_await prepare(records, stopped, in);
    if (!prepared) {
      failure = RunFailure{prepared.error(), std::nullopt, std::nullopt};
    } else if (!stopped) {
      auto started = co_await start_every_record(records, prepared.value(), scopes, stopped, in);
      if (started) {
        failure = RunFailure{*started, std::nullopt, std::nullopt};
      } else if (!stopped) {
        in.flags.setup_ready->store(true);
        in.flags.game_files_waiting->store(false);
        in.flags.previous_owner_waiting->store(false);
        in.state->send(std::string{});
        restart.ready.last_ready = Clock::now();
        restart.ready.ever_ready = true;
        failure = co_await monitor(scopes, game, in);
      }
    }
    const bool running = co_await end_run(failure, scopes, restart, in);
    if (!failure) co_return finish(std::nullopt);

    auto decision = decide_restart(restart, *failure, game, Clock::now());
    if (decision.event && in.steps.publish_event) in.steps.publish_event(18228, *decision.event);
    in.flags.previous_owner_waiting->store(restart.previous_owner_waiting);
    if (running && !decision.reason.empty()) in.state->send(decision.reason);
    switch (decision.action) {
      case RestartAction::files_changed:
        continue;
      case RestartAction::wait_then_retry: {
        auto waited = co_await wait_for_stop_or_timeout(in.stop, decision.delay);
        if (waited == StopOrTimeout::stopped) co_return finish(std::nullopt);
        continue;
      }
      case RestartAction::back_off: {
        auto waited = co_await wait_for_stop_or_timeout(in.stop, decision.delay);
        if (waited == StopOrTimeout::stopped) co_return finish(std::nullopt);
        if (!in.owner || !in.owner->session) co_return finish(failure->error);
        auto proof = co_await wait_for_usable_proof(in.stop, *in.owner->session);
        if (proof == ProofWaitEnd::ended) co_return finish(std::nullopt);
        continue;
      }
      case RestartAction::hold: {
        HoldInputs hold{game,
                        decision.reason,
                        in.state,
                        in.steps.game_running,
                        in.steps.spawn_blocking,
                        [&in](std::string text) {
                          if (in.steps.publish_event)
                            in.steps.publish_event(18228, std::move(text));
                        }};
        auto held = co_await hold_while_game_runs(std::move(hold), in.stop);
        if (held == HoldEnd::stopped) co_return finish(std::nullopt);
        if (held == HoldEnd::end_with_failure) co_return finish(failure->error);
        continue;
      }
      case RestartAction::end:
        co_return finish(failure->error);
    }
  }
}

}  // namespace quorvan::v1_client_service
