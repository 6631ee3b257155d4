#include "host_restart_policy.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>
#include <memory>
#include <mutex>

#include "base/async_wait.hpp"
#include "base/first_of.hpp"
#include "base/hex.hpp"
#include "game_setup_hold.hpp"
#include "host_completion_observer.hpp"
#include "platform/files/machine_root.hpp"
#include "service_failure.hpp"
#include "v1_client_service/blocking_job.hpp"
#include "v1_client_service/gen2_failure_step.hpp"
#include "v1_client_service/service_kinds.hpp"
#include "v1_client_service/stop_origin.hpp"
#include "v1_gen2_control/admission_requests.hpp"

namespace quorvan::v1_client_service {

namespace {

struct EndKindReason {
  std::uint8_t kind;
  const char* reason;
  bool back_off;
};
constexpr std::array<EndKindReason, 8> kStopEnds{{
    {5, "grant_expired", true},
    {6, "grant_refresh", false},
    {7, "status_refused", true},
    {11, "publication_failed", false},
    {12, "tcp_dispatcher", false},
    {13, "udp_dispatcher", true},
    {14, "udp_breaker", true},
    {15, "tcp_breaker", false},
}};

std::string pid_text() {
  return std::to_string(platform::current_process_id());
}

std::string retry_event(const std::string& game, const std::string& reason,
                        std::chrono::milliseconds delay) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(delay).count();
  return game_setup_waiting_text(game, reason, static_cast<std::uint64_t>(whole),
                                 platform::current_process_id());
}

std::uint32_t saturating_increment(std::uint32_t value) {
  return value == std::numeric_limits<std::uint32_t>::max() ? value : value + 1;
}

}  // namespace

std::string ScopeStopDetail::debug() const {
  return "ScopeStopDetail { origin: " + std::to_string(stop_.origin) +
         ", operation: " + std::to_string(stop_.operation) + " }";
}

ServiceError with_scope_stop(const ServiceError& error, GameSetupStop stop) {
  return error.with_context(ScopeStopDetail(std::move(stop), error.display()));
}

bool ended_on_requested_stop(const GameSetupFailure& failure) {
  if (failure.step != static_cast<std::uint8_t>(Gen2FailureStep::scope_stopped) || !failure.stop) {
    return false;
  }
  const auto origin = failure.stop->origin;
  return origin == static_cast<std::uint8_t>(StopOriginKind::requested) ||
         origin == static_cast<std::uint8_t>(StopOriginKind::direct);
}

GameSetupFailure probe_failure(const ServiceError& failure) {
  GameSetupFailure out;
  const auto step = failure_step_of(failure);
  out.step = step ? static_cast<std::uint8_t>(*step) : kUnstagedSetupStep;
  if (const auto* stopped = failure.find_in_chain<ScopeStopDetail>()) out.stop = stopped->stop();
  for (const ErrorKind* link : failure.chain()) {
    const auto* io = kind_as<IoError>(link);
    if (io == nullptr) continue;
    if (!out.native && io->windows_error) out.native = io->windows_error;
    if (!out.ntstatus && io->native_status) out.ntstatus = io->native_status->ntstatus;
  }
  if (const auto* refusal = failure.find_in_chain<v1_gen2_control::AdmissionRefusal>()) {
    out.driver_step = static_cast<std::uint16_t>(refusal->step);
    out.driver_status = refusal->ntstatus;
  }
  return out;
}

bool is_game_file_change(const RunFailure& failure, std::uint32_t quiet_attempts) {
  if (failure.error.find_in_chain<FenceBroken>() != nullptr) return true;
  if (quiet_attempts != 0 && error_chain_matches_known_kind(failure.error)) return true;
  if (failure.record && failure.record->step == 1) {
    if (failure.record->ntstatus) return is_file_absence_code(*failure.record->ntstatus, true);
    if (failure.record->native) return is_file_absence_code(*failure.record->native, false);
  }
  return false;
}

RestartDecision decide_restart(RestartState& state, const RunFailure& failure,
                               const std::string& game, Clock::time_point now) {
  RestartDecision decision;
  if (is_game_file_change(failure, state.ready.quiet_attempts)) {
    auto& ready = state.ready;
    if (ready.last_ready && now - *ready.last_ready >= kReadyMemory) ready.quiet_attempts = 0;
    ready.last_ready.reset();
    ready.quiet_attempts = saturating_increment(ready.quiet_attempts);
    state.failure_attempts = 0;
    state.previous_owner_waiting = false;
    decision.action = RestartAction::files_changed;
    const auto step = failure.record ? failure.record->step : std::uint8_t{0};
    decision.event =
        "Gen2 game setup waiting game=" + game +
        " reason=game_files_changing step=" + std::string(name_gen2_failure_step(step)) +
        " native=" + base::hex_or_none(failure.record ? failure.record->native : std::nullopt) +
        " ntstatus=" + base::hex_or_none(failure.record ? failure.record->ntstatus : std::nullopt) +
        " attempt=" + std::to_string(ready.quiet_attempts) + " pid=" + pid_text();
    return decision;
  }
  if (failure.stop_end_kind) {
    const auto* end = std::find_if(kStopEnds.begin(), kStopEnds.end(),
                                   [&](const auto& e) { return e.kind == *failure.stop_end_kind; });
    if (end != kStopEnds.end()) {
      state.failure_attempts = 0;
      state.previous_owner_waiting = false;
      state.ready.quiet_attempts = 0;
      state.ready.last_ready.reset();
      decision.reason = end->reason;
      if (end->back_off) {
        decision.action = RestartAction::back_off;
        decision.delay = restart_backoff_delay(state.pace, now);
        decision.event = retry_event(game, decision.reason, decision.delay);
      } else {
        decision.action = RestartAction::hold;
      }
      return decision;
    }
  }
  if (error_chain_matches_known_kind(failure.error)) {
    state.previous_owner_waiting = true;
    state.failure_attempts = saturating_increment(state.failure_attempts);
    const auto shift = std::min<std::uint32_t>(state.failure_attempts - 1, 16);
    decision.action = RestartAction::wait_then_retry;
    decision.delay = std::chrono::seconds{std::min<std::uint64_t>(std::uint64_t{2} << shift, 30)};
    if (state.failure_attempts == 1) {
      decision.event = "Gen2 game setup waiting game=" + game +
                       " reason=previous_owner_retiring pid=" + pid_text();
    }
    return decision;
  }
  if (failure.record && failure.record->step == 10 &&
      failure.record->driver_step == kSelectCommitDriverStep &&
      failure.record->driver_status == kStatusFwpInUse && state.failure_attempts <= 2) {
    decision.action = RestartAction::wait_then_retry;
    decision.delay = std::chrono::seconds{std::uint64_t{2} << state.failure_attempts};
    state.failure_attempts += 1;
    decision.reason = "select_commit_in_use";
    decision.event = retry_event(game, decision.reason, decision.delay);
    return decision;
  }
  decision.action = RestartAction::end;
  return decision;
}

bool proof_usable(std::optional<Clock::time_point> deadline, Clock::time_point now) {
  if (!deadline) return false;
  const auto left = *deadline - now - std::chrono::milliseconds(100);
  return std::chrono::duration_cast<std::chrono::milliseconds>(left).count() >= 1;
}

boost::asio::awaitable<StopOrTimeout> wait_for_stop_or_timeout(StopFlag::Receiver& stop,
                                                               Clock::duration duration) {
  if (stop.borrow_and_update() || stop.sender_gone()) co_return StopOrTimeout::stopped;
  boost::asio::steady_timer bound(co_await boost::asio::this_coro::executor, duration);
  auto stopping = base::until_stopped(stop);
  auto expiry = bound.async_wait(boost::asio::use_awaitable);
  (void)co_await base::first_of(std::move(stopping), std::move(expiry));
  // The stop is looked at first: one that came with the deadline wins.
  if (stop.borrow_and_update() || stop.sender_gone()) co_return StopOrTimeout::stopped;
  co_return StopOrTimeout::timed_out;
}

boost::asio::awaitable<ProofWaitEnd> wait_for_usable_proof(StopFlag::Receiver& stop,
                                                           LockedAccountSession& owner) {
  base::Broadcast<ProofWatchState>::Receiver proof;
  StopFlag::Receiver ended;
  std::function<MonotonicInstant()> clock;
  {
    std::lock_guard lock(owner.lock);
    proof = owner.session.proof_watch.subscribe();
    ended = owner.session.stop_signal.subscribe();
    clock = owner.session.clock;
  }
  while (true) {
    // Each value is marked seen, so that the wait below ends only at a change still unseen.
    if (stop.borrow_and_update() || stop.sender_gone()) co_return ProofWaitEnd::ended;
    if (ended.borrow_and_update() || ended.sender_gone()) co_return ProofWaitEnd::ended;
    const auto deadline = proof.borrow_and_update().deadline;
    const auto now = clock ? clock() : std::chrono::steady_clock::now();
    if (proof_usable(deadline, now)) co_return ProofWaitEnd::usable;
    auto changed = base::until_changed(stop, proof, ended);
    co_await std::move(changed);
  }
}

namespace {

std::string held_event(const std::string& game, const std::string& origin) {
  return game_setup_held_text(game, origin, platform::current_process_id());
}

}  // namespace

boost::asio::awaitable<HoldEnd> hold_while_game_runs(HoldInputs in, StopFlag::Receiver& stop) {
  bool published = !in.state->borrow().empty();
  if (published) in.publish_event(held_event(in.game, in.reason));
  auto leave = [&](HoldEnd end) {
    in.state->send(std::string{});
    return end;
  };
  while (true) {
    if (stop.borrow_and_update() || stop.sender_gone()) co_return leave(HoldEnd::stopped);
    // Raced against the stop; a stop that came with the answer wins, and the probe then
    // finishes alone.
    std::optional<bool> running;
    if (auto probe = try_start_blocking(in.spawn_blocking, in.game_running)) {
      auto probing = base::receive(*probe);
      auto stopping = base::until_stopped(stop);
      auto raced = co_await base::first_of(std::move(probing), std::move(stopping));
      if (base::stop_seen(stop)) continue;
      const auto& answer = std::get<0>(raced);
      if (answer && answer->ok()) running = answer->value();
    }
    if (published) {
      // A failed probe counts as running while the hold is published.
      if (running && !*running) co_return leave(HoldEnd::next_attempt);
    } else {
      if (!running || !*running) co_return leave(HoldEnd::end_with_failure);
      in.state->send(in.reason);
      in.publish_event(held_event(in.game, in.reason));
      published = true;
    }
    const bool stopped = co_await wait_or_stop(in.pause, stop);
    if (stopped) co_return leave(HoldEnd::stopped);
  }
}

}  // namespace quorvan::v1_client_service
