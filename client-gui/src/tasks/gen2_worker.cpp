#include "client_gui/tasks/gen2_worker.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async_wait.hpp"
#include "client_core/routing/connection_intent_order.hpp"
#include "client_gui/tasks/device_registration.hpp"
#include "client_gui/tasks/gen2_credentials.hpp"
#include "client_gui/tasks/gen2_pipe_client.hpp"

namespace quorvan::client_gui {

namespace asio = boost::asio;
namespace cc = client_core;
namespace up = gen2_update;
using api_types::V1Gen2Acknowledgement;
using api_types::V1Gen2AcknowledgementState;
using api_types::V1Gen2Refusal;
using Blocker = cc::Gen2RoutingBlocker;
using Kind = cc::Gen2RoutingBlocker::Kind;
using TimePoint = Gen2Clock::time_point;
using Duration = Gen2Clock::duration;

namespace {

constexpr std::string_view kDefaultFailure = "Quorvan couldn't start game routing. Retrying\u2026";

bool refused_with(const V1Gen2Acknowledgement& ack, V1Gen2Refusal refusal) {
  return ack.state == V1Gen2AcknowledgementState::refused && ack.refusal == refusal;
}

std::uint8_t attention_of(const Blocker& blocker) {
  switch (blocker.kind) {
    case Kind::RouteService:
      return blocker.route_service == cc::ServiceStateCode::not_installed ? 2 : 0;
    case Kind::SignInEnded:
    case Kind::AccountRefused:
    case Kind::ServersAskedToWait:
      return 2;
    case Kind::InUseOnAnotherPc:
      return 1;
    default:
      return 0;
  }
}

class SteadyWorkerClock final : public Gen2WorkerClock {
 public:
  TimePoint now() override { return Gen2Clock::now(); }
  asio::awaitable<void> wait(std::shared_ptr<base::Waker> waker, TimePoint until) override {
    (void)co_await base::wait_notified(std::move(waker), until);
  }
};

class PipeWorkerPort final : public Gen2WorkerPort {
 public:
  PipeWorkerPort(Gen2PipeTarget target, SharedContextHandle context)
      : target_(std::move(target)), context_(std::move(context)) {}
  asio::awaitable<Outcome<Gen2CredentialPair>> credential_step(bool, bool,
                                                               Duration limit) override {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto registering = ensure_gen2_registration(context_);
    auto expiry = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto race = std::move(registering) || std::move(expiry);
    auto raced = co_await std::move(race);
    Gen2StepFailure failure;
    if (raced.index() == 1) {
      failure.timed_out = true;
      failure.chain.emplace_back(std::string("Gen2 device registration timed out"));
      co_return base::fail(std::move(failure));
    }
    auto credentials = std::move(std::get<0>(raced));
    if (!credentials) {
      failure.chain = std::move(credentials.error().chain);
      co_return base::fail(std::move(failure));
    }
    co_return Gen2CredentialPair{std::move(credentials->assertion),
                                 std::move(credentials->bearer)};
  }
  asio::awaitable<Outcome<Reply>> exchange_credentials(Gen2CredentialPair pair) override {
    RoutingCredentials credentials{std::move(pair.first), std::move(pair.second)};
    auto submitting = submit_gen2_credentials(target_, credentials, false, std::nullopt);
    co_return co_await std::move(submitting);
  }
  asio::awaitable<Outcome<Reply>> send_selection(std::uint64_t revision,
                                                 std::vector<api_types::V1Gen2SelectedGame> games,
                                                 api_types::Bytes16 epoch,
                                                 std::optional<Duration> limit) override {
    Gen2PipeTarget target = target_;
    if (limit) {
      target.exchange_limit = std::min(
          target.exchange_limit, std::chrono::ceil<std::chrono::milliseconds>(*limit));
    }
    api_types::V1Gen2Selection selection{revision, std::move(games)};
    auto sending = send_gen2_selection(target, std::move(selection), epoch);
    co_return co_await std::move(sending);
  }
  asio::awaitable<Outcome<Reply>> request_status(api_types::Bytes16 epoch,
                                                 std::uint64_t revision) override {
    auto asking = request_gen2_status(target_, revision, epoch);
    co_return co_await std::move(asking);
  }
  base::Result<std::uint64_t> next_connection_intent_order() override {
    auto order = cc::next_connection_intent_order();
    if (!order) return base::fail(std::move(order.error()));
    return static_cast<std::uint64_t>(*order);
  }
  bool is_current(const Reply& reply) override { return cc::is_gen2_service_session_current(reply); }
  std::optional<api_types::Bytes16> live_service_epoch(const Reply& reply) override {
    auto epoch = cc::current_gen2_service_epoch(reply);
    if (!epoch) return std::nullopt;
    return *epoch;
  }
  cc::ServiceStateCode route_service_state() override { return cc::route_service_state().code; }

 private:
  Gen2PipeTarget target_;
  SharedContextHandle context_;
};

struct ActiveRoute {
  Gen2WorkerPort::Reply reply;
  bool must_stop = false;
  std::uint64_t start_request = 0;
  std::uint64_t applied_generation = 0;
  std::uint64_t accepted_revision = 0;
  std::optional<std::uint64_t> update_failed_generation;
  std::optional<TimePoint> first_mismatch_at;
  std::optional<TimePoint> first_status_failure_at;
  std::optional<TimePoint> stop_started_at;
  std::uint32_t stop_attempts = 0;
};

class Worker {
 public:
  Worker(Gen2WorkerPort& port, Gen2WorkerClock& clock, Gen2CommandChannel& commands,
         Gen2UpdateSlot& slot, Gen2WorkerTiming timing)
      : port_(port), clock_(clock), commands_(commands), slot_(slot), timing_(timing) {}

  asio::awaitable<void> run() {
    last_nudge_ = commands_.read().command.nudge;
    for (;;) {
      commands_.changed()->take();
      const auto snapshot = commands_.read();
      command_ = snapshot.command;
      if (snapshot.closed) {
        co_await final_stop();
        co_return;
      }
      const TimePoint now = clock_.now();
      nudged_ = command_.nudge != last_nudge_;
      if (nudged_) {
        last_nudge_ = command_.nudge;
        if (next_backoff_) next_attempt_ = std::min(next_attempt_, now);
      }
      bool go_on = true;
      if (route_) {
        if (!command_.routing_wanted || command_.start_request != route_->start_request ||
            route_->must_stop) {
          go_on = co_await stop_step();
        } else {
          co_await active_turn();
        }
      } else if (command_.routing_wanted) {
        go_on = co_await start_decision();
      } else if (cleanup_pending_) {
        go_on = co_await leftover_cleanup();
      } else {
        next_backoff_.reset();
        publish(stopped_since_start_ ? Gen2WorkerUpdate{up::Stopped{}} : Gen2WorkerUpdate{up::Idle{}});
        go_on = co_await wait_command();
      }
      if (!go_on) co_return;
    }
  }

 private:
  void publish(Gen2WorkerUpdate update) { slot_.publish(std::move(update), command_.selection_generation); }

  bool closed() const { return commands_.read().closed; }

  // Until a new command; false when the channel is closed instead.
  asio::awaitable<bool> wait_command() {
    co_await clock_.wait(commands_.changed(), TimePoint::max());
    co_return !closed();
  }
  // Until `until` or a new command; false only when the channel is closed.
  asio::awaitable<bool> pause_until(TimePoint until) {
    co_await clock_.wait(commands_.changed(), until);
    co_return !closed();
  }
  asio::awaitable<bool> pause(Duration d) { co_return co_await pause_until(clock_.now() + d); }

  void schedule_retry(Duration backoff) {
    const RetryStep step = next_retry_schedule(clock_.now(), backoff, timing_.backoff_limit);
    next_attempt_ = step.deadline;
    next_backoff_ = step.next_delay;
  }
  void reroute() {
    next_attempt_ = clock_.now() + reroute_backoff_;
    reroute_backoff_ = reroute_backoff_ == Duration::zero()
                           ? timing_.reroute_backoff_initial
                           : std::min(reroute_backoff_ * 2, timing_.backoff_limit);
    next_backoff_ = timing_.reroute_backoff_initial;
  }
  ActiveRoute new_route(Gen2WorkerPort::Reply reply, bool must_stop) {
    ActiveRoute route;
    route.reply = std::move(reply);
    route.must_stop = must_stop;
    route.start_request = command_.start_request;
    return route;
  }

  asio::awaitable<bool> start_decision() {
    bool renew = command_.renew_registration;
    if (started_ && last_start_request_ == command_.start_request) {
      if (!next_backoff_) {
        if (refused_start_ == command_.start_request) {
          publish(up::Refused{});
        } else {
          publish(up::Failed{kept_failure_.value_or(WorkerFailure{std::string(kDefaultFailure)})});
        }
        co_return co_await wait_command();
      }
      if (clock_.now() < next_attempt_) {
        publish(up::RetryScheduled{});
        co_return co_await pause_until(next_attempt_);
      }
      renew = false;
    }
    co_await start(renew);
    co_return true;
  }

  void keep_failure(const Blocker& blocker, bool service_issue) {
    kept_failure_ = worker_failure_of(blocker, service_issue);
    next_backoff_.reset();
    publish(up::Failed{*kept_failure_});
  }

  asio::awaitable<void> start(bool renew) {
    started_ = true;
    last_start_request_ = command_.start_request;
    refused_start_.reset();
    kept_failure_.reset();
    publish(up::Starting{});
    auto pair = co_await port_.credential_step(true, renew, timing_.credential_limit);
    if (!pair) {
      if (pair.error().timed_out) {
        keep_failure({Kind::Unreachable}, false);
      } else if (auto blocker = classify_gen2_failure(pair.error().chain)) {
        keep_failure(*blocker, false);
      } else {
        kept_failure_ = WorkerFailure{std::string(kDefaultFailure)};
        next_backoff_.reset();
        publish(up::Failed{*kept_failure_});
      }
      co_return;
    }
    const auto live = commands_.read().command;
    if (!live.routing_wanted || live.start_request != command_.start_request) co_return;
    auto reply = co_await port_.exchange_credentials(std::move(*pair));
    if (!reply) {
      const Gen2StepFailure& failure = reply.error();
      if (failure.unsubmitted) {
        const Blocker blocker = failure.installed_by_another_account
                                    ? Blocker{Kind::SetupInOtherWindowsAccount}
                                    : Blocker{Kind::RouteService, port_.route_service_state()};
        keep_failure(blocker, blocker.kind != Kind::SetupInOtherWindowsAccount);
        co_return;
      }
      cleanup_pending_ = true;
      schedule_retry(next_backoff_.value_or(timing_.start_backoff_initial));
      publish(up::RetryScheduled{});
      co_return;
    }
    const bool current = port_.is_current(*reply);
    const auto& ack = reply->acknowledgement;
    if (!current && refused_with(ack, V1Gen2Refusal::enrollment_pending)) {
      cleanup_pending_ = false;
      keep_failure({Kind::SetupIncomplete}, true);
      co_return;
    }
    if (refused_with(ack, V1Gen2Refusal::clock_out_of_range)) refused_start_ = command_.start_request;
    route_ = new_route(std::move(*reply), !current);
    next_backoff_.reset();
    cleanup_pending_ = false;
    stopped_since_start_ = false;
  }

  asio::awaitable<void> active_turn() {
    auto epoch = port_.live_service_epoch(route_->reply);
    if (!epoch) {
      route_.reset();
      schedule_retry(timing_.reroute_backoff_initial);
      publish(up::RetryScheduled{});
      co_return;
    }
    const std::uint64_t generation = command_.selection_generation;
    if (generation != route_->applied_generation && generation != route_->update_failed_generation) {
      publish(up::Starting{});
      auto revision = port_.next_connection_intent_order();
      if (!revision) {
        route_->update_failed_generation = generation;
        publish(up::SelectionNotApplied{});
        co_return;
      }
      auto reply = co_await port_.send_selection(*revision, command_.games, *epoch, std::nullopt);
      if (reply && port_.is_current(*reply)) {
        route_->applied_generation = generation;
        route_->accepted_revision = *revision;
        route_->update_failed_generation.reset();
        publish(up::SelectionApplied{});
      } else if (reply && refused_with(reply->acknowledgement, V1Gen2Refusal::no_session)) {
        route_.reset();
        reroute();
        publish(up::RetryScheduled{});
      } else {
        route_->update_failed_generation = generation;
        publish(up::SelectionNotApplied{});
      }
      co_return;
    }
    co_await status_turn(*epoch);
  }

  asio::awaitable<void> status_turn(api_types::Bytes16 epoch) {
    if (commands_.read().command.selection_generation != command_.selection_generation) co_return;
    if (command_.selection_generation != route_->applied_generation) {
      publish(up::SelectionNotApplied{});
      (void)co_await pause(timing_.status_pause);
      co_return;
    }
    auto reply = co_await port_.request_status(epoch, route_->accepted_revision);
    const auto live = commands_.read().command;
    const bool counts = live.routing_wanted && live.start_request == command_.start_request &&
                        live.selection_generation == command_.selection_generation;
    if (reply && counts) {
      route_->first_status_failure_at.reset();
      const TimePoint now = clock_.now();
      if (refused_with(reply->acknowledgement, V1Gen2Refusal::no_session)) {
        route_.reset();
        reroute();
        publish(up::RetryScheduled{});
        co_return;
      }
      if (port_.is_current(*reply)) {
        route_->first_mismatch_at.reset();
        reroute_backoff_ = Duration::zero();
        publish(up::StatusReply{*reply});
      } else {
        if (!route_->first_mismatch_at) route_->first_mismatch_at = now;
        if (now - *route_->first_mismatch_at < timing_.status_mismatch_grace) {
          publish(up::StatusReply{*reply});
        } else {
          route_.reset();
          cleanup_pending_ = true;
          schedule_retry(timing_.reroute_backoff_initial);
          publish(up::RetryScheduled{});
          co_return;
        }
      }
    } else if (!reply) {
      const TimePoint now = clock_.now();
      if (!route_->first_status_failure_at) route_->first_status_failure_at = now;
      if (now - *route_->first_status_failure_at >= timing_.status_silence_limit) {
        publish(up::StatusLost{});
      } else {
        publish(up::StatusDelayed{});
      }
    }
    (void)co_await pause(timing_.status_pause);
  }

  // Ends when the controller changes `nudge` from `remembered`, or lets go of the worker.
  asio::awaitable<void> escalation(std::uint64_t remembered) {
    for (;;) {
      const auto snapshot = commands_.read();
      if (snapshot.closed || snapshot.command.nudge != remembered) co_return;
      co_await clock_.watch(commands_.changed());
    }
  }

  // One cleanup: an empty selection whose reply names the route's session.
  asio::awaitable<bool> cleanup(api_types::Bytes16 epoch, std::optional<Duration> limit) {
    auto revision = port_.next_connection_intent_order();
    if (!revision) co_return false;
    auto reply = co_await port_.send_selection(*revision, {}, epoch, limit);
    if (!reply) co_return false;
    const bool acknowledged =
        port_.is_current(*reply) || refused_with(reply->acknowledgement, V1Gen2Refusal::no_session);
    co_return acknowledged && port_.live_service_epoch(*reply) == epoch;
  }

  asio::awaitable<bool> stop_step() {
    publish(up::Stopping{});
    const TimePoint now = clock_.now();
    std::optional<Duration> remaining;
    if (command_.stop_deadline) {
      remaining = *command_.stop_deadline > now ? *command_.stop_deadline - now : Duration::zero();
      if (*remaining == Duration::zero()) {
        (void)co_await pause(timing_.stop_retry_pause);
        co_return true;
      }
    }
    auto epoch = port_.live_service_epoch(route_->reply);
    if (!epoch) {
      route_.reset();
      co_return true;
    }
    if (!route_->stop_started_at) {
      route_->stop_started_at = now;
      route_->stop_attempts = 0;
    }
    std::optional<Duration> limit;
    if (remaining) {
      ++route_->stop_attempts;
      limit = remaining;
    } else if (!nudged_ && route_->stop_attempts < timing_.stop_attempt_limit &&
               now - *route_->stop_started_at < timing_.stop_window) {
      ++route_->stop_attempts;
      limit = timing_.stop_window - (now - *route_->stop_started_at);
    } else {
      // Give up: the leftover cleanup or a new start takes the service's state on.
      route_.reset();
      cleanup_pending_ = true;
      next_attempt_ = now;
      next_backoff_ = timing_.reroute_backoff_initial;
      co_return true;
    }
    bool confirmed = false;
    if (remaining) {
      confirmed = co_await cleanup(*epoch, limit);
    } else {
      // Without a deadline the player's nudge ends the attempt ("stop escalated").
      using namespace asio::experimental::awaitable_operators;
      auto raced = co_await (cleanup(*epoch, limit) || escalation(last_nudge_));
      confirmed = raced.index() == 0 && std::get<0>(raced);
    }
    if (confirmed) {
      stopped_since_start_ = true;
      route_.reset();
      if (!commands_.read().command.routing_wanted) publish(up::Stopped{});
      co_return true;
    }
    if (!remaining && commands_.read().command.nudge != last_nudge_) co_return true;
    Duration wait = timing_.stop_retry_pause;
    if (command_.stop_deadline) {
      const TimePoint after = clock_.now();
      wait = std::min(wait, *command_.stop_deadline > after ? *command_.stop_deadline - after
                                                            : Duration::zero());
    }
    co_return co_await pause(wait);
  }

  asio::awaitable<bool> leftover_cleanup() {
    publish(up::Stopping{});
    if (!next_backoff_) {
      next_attempt_ = clock_.now();
      next_backoff_ = timing_.reroute_backoff_initial;
    }
    if (command_.stop_deadline) co_return co_await pause(timing_.stop_retry_pause);
    if (clock_.now() < next_attempt_) co_return co_await pause_until(next_attempt_);
    const Duration backoff = *next_backoff_;
    auto pair = co_await port_.credential_step(true, false, timing_.credential_limit);
    if (!pair) {
      const auto blocker = pair.error().timed_out ? std::nullopt : classify_gen2_failure(pair.error().chain);
      const bool final_refusal =
          blocker && (blocker->kind == Kind::SignInEnded || blocker->kind == Kind::InUseOnAnotherPc ||
                      blocker->kind == Kind::AccountRefused || blocker->kind == Kind::ServersAskedToWait);
      if (final_refusal) {
        cleanup_pending_ = false;
        next_backoff_.reset();
      } else {
        schedule_retry(backoff);
      }
      co_return true;
    }
    auto reply = co_await port_.exchange_credentials(std::move(*pair));
    if (!reply) {
      schedule_retry(backoff);
      co_return true;
    }
    if (!port_.is_current(*reply) &&
        refused_with(reply->acknowledgement, V1Gen2Refusal::enrollment_pending)) {
      cleanup_pending_ = false;
      next_backoff_.reset();
      co_return true;
    }
    route_ = new_route(std::move(*reply), true);
    next_backoff_.reset();
    cleanup_pending_ = false;
    stopped_since_start_ = false;
    co_return true;
  }

  asio::awaitable<void> final_stop() {
    if (!route_) co_return;
    ActiveRoute route = std::move(*route_);
    route_.reset();
    auto epoch = port_.live_service_epoch(route.reply);
    auto revision = port_.next_connection_intent_order();
    if (!epoch || !revision) co_return;
    (void)co_await port_.send_selection(*revision, {}, *epoch, std::nullopt);
  }

  Gen2WorkerPort& port_;
  Gen2WorkerClock& clock_;
  Gen2CommandChannel& commands_;
  Gen2UpdateSlot& slot_;
  Gen2WorkerTiming timing_;

  Gen2WorkerCommand command_;
  bool nudged_ = false;
  std::optional<ActiveRoute> route_;
  bool started_ = false;
  std::uint64_t last_start_request_ = 0;
  std::optional<std::uint64_t> refused_start_;
  std::optional<WorkerFailure> kept_failure_;
  TimePoint next_attempt_{};
  std::optional<Duration> next_backoff_;
  Duration reroute_backoff_ = Duration::zero();
  std::uint64_t last_nudge_ = 0;
  bool stopped_since_start_ = false;
  bool cleanup_pending_ = false;
};

}  // namespace

RetryStep next_retry_schedule(Gen2Clock::time_point now, Gen2Clock::duration delay,
                              Gen2Clock::duration cap) {
  constexpr auto kLongest = Gen2Clock::duration::max();
  const auto doubled = delay > kLongest / 2 ? kLongest : delay * 2;
  return {now + delay, std::min(cap, doubled)};
}

asio::awaitable<void> Gen2WorkerClock::watch(std::shared_ptr<base::Waker> waker) {
  (void)co_await base::wait_notified(std::move(waker), base::kNoDeadline);
}

std::unique_ptr<Gen2WorkerClock> steady_worker_clock() {
  return std::make_unique<SteadyWorkerClock>();
}

std::unique_ptr<Gen2WorkerPort> pipe_worker_port(Gen2PipeTarget target,
                                                 SharedContextHandle context) {
  return std::make_unique<PipeWorkerPort>(std::move(target), std::move(context));
}

WorkerFailure worker_failure_of(const Blocker& blocker, bool service_issue) {
  return {cc::gen2_blocker_text(blocker), service_issue, attention_of(blocker)};
}

std::optional<Blocker> classify_gen2_failure(const std::vector<cc::FailureLayer>& chain) {
  const auto code = cc::classify_gen2_worker_failure(chain);
  if (!code) return std::nullopt;
  switch (*code) {
    case cc::kWorkerSignInEnded: return Blocker{Kind::SignInEnded};
    case cc::kWorkerRoutingRefused: return Blocker{Kind::AccountRefused};
    case cc::kWorkerWaitBeyondSchedule: return Blocker{Kind::ServersAskedToWait};
    case cc::kWorkerBackendBusy: return Blocker{Kind::Busy};
    case cc::kWorkerBackendUnreachable: return Blocker{Kind::Unreachable};
    default: return std::nullopt;
  }
}

asio::awaitable<void> gen2_worker_task(Gen2WorkerPort& port, Gen2WorkerClock& clock,
                                       Gen2CommandChannel& commands, Gen2UpdateSlot& slot,
                                       Gen2WorkerTiming timing) {
  Worker worker(port, clock, commands, slot, timing);
  co_await worker.run();
}

}  // namespace quorvan::client_gui
