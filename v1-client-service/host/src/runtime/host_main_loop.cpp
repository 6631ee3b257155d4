// The normal run: opening the run's inputs, the driver connection with its start retries, the
// main loop over the host's sources in their fixed order, and the stop phase with its budget.
// The loop is one coroutine on a strand of its own; every source it serves notifies its waker.
#include "host_main_loop.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <limits>
#include <utility>

#include "base/async_wait.hpp"
#include "base/first_of.hpp"
#include "base/run_blocking.hpp"
#include "base/task_set.hpp"
#include "host_main_loop_sources.hpp"
#include "host_router_start.hpp"
#include "host_services.hpp"
#include "platform/model/event_log.hpp"
#include "platform/files/machine_root.hpp"
#include "service_failure.hpp"
#include "route_service_host_port.hpp"
#include "service_main.hpp"
#include "udp_dispatch.hpp"
#include "v1_client_service/host.hpp"
#include "v1_client_service/local_requests.hpp"
#include "v1_client_service/native_observation_health.hpp"
#include "v1_client_service/service_event_log.hpp"
#include "v1_client_service/service_kinds.hpp"
#include "v1_data_plane/configuration/ticket_clock.hpp"
#include "v1_gen2_control/native_dispatcher.hpp"

namespace quorvan::v1_client_service {

using namespace std::chrono_literals;
namespace svc = platform::service;
namespace asio = boost::asio;

namespace {

constexpr auto kHostTick = 250ms;
constexpr auto kStopBudget = 19s;
constexpr std::uint32_t kStopBudgetSeconds = 19;

ServiceError run_exit(const char* text) {
  return ServiceError::of(RunExit(text));
}

base::Result<void, ServiceError> report_start_step(const platform::ServiceStatusHandle& status,
                                                   std::uint32_t& checkpoint) {
  checkpoint += 1;
  return report_service_status(status, svc::kStartPending, 0, {}, checkpoint, 10s);
}

// The request-input task's value: none (its end is what the loop looks at).
struct InputEnded {};

asio::awaitable<InputEnded> request_input_task(platform::NamedPipeServer first,
                                               StopFlag::Receiver input_stop,
                                               RequestChannel::Sender requests, Bytes16 epoch,
                                               std::shared_ptr<PrincipalDirectory> directory,
                                               HostServices& services,
                                               std::vector<asio::any_io_executor> lanes) {
  // Each lane is run by its one thread (the runtime builds it so), so its listener and
  // connections need no strands.
  co_await serve_local_request_pipe(
      std::move(first), std::move(input_stop), std::move(requests), epoch, std::move(directory),
      [&services] { return services.create_request_pipe_instance(false); }, std::move(lanes),
      base::TaskExecutor::serial);
  co_return InputEnded{};
}

// The runtime's first lane, when it has any, runs the scopes' flows; the pipe is served on the
// others, each lane with its own connections.
struct RuntimeLanes {
  std::optional<asio::any_io_executor> flows;
  std::vector<asio::any_io_executor> pipe;
};

RuntimeLanes split_runtime_lanes(base::Runtime& runtime) {
  RuntimeLanes lanes;
  for (auto* lane : runtime.lanes()) {
    if (!lanes.flows) {
      lanes.flows = lane->get_executor();
    } else {
      lanes.pipe.push_back(lane->get_executor());
    }
  }
  return lanes;
}

// One set of game-task permits, application holds and process permits for every actor, with
// the road their scopes take; none without a scope controller. The scopes' listeners run on
// `listeners`, their flows on `flows`.
std::shared_ptr<const HostRouterShares> host_router_shares(
    HostServices& services, const std::shared_ptr<NativeRuntime>& native,
    asio::any_io_executor listeners, std::optional<asio::any_io_executor> flows,
    BlockingSpawner spawn) {
  auto controller = services.scope_controller();
  if (!controller) return nullptr;
  auto shares = std::make_shared<HostRouterShares>();
  shares->controller = std::move(controller);
  shares->spawn_blocking = std::move(spawn);
  // Scopes are published at the service's driver, their listeners told to the filtering
  // engine; their connections go straight to their relay's ingress.
  auto road = std::make_shared<HostScopeRoad>();
  road->publisher = shares->controller->open_publisher(
      native->device, std::move(listeners), shares->spawn_blocking, route_service_host_port());
  road->registry = shares->controller;
  road->flows = flows;
  auto tcp = std::make_shared<ScopeTcpContext>();
  tcp->device = native->device;
  tcp->clock = std::make_shared<v1_data_plane::TicketClock>();
  tcp->relay_route = [](const api_types::SocketAddress& ingress) { return ingress; };
  tcp->blocking = shares->spawn_blocking;
  // The scopes' UDP workers share the device, the clock and the pool; each scope's relay
  // paths trust the roots of its own selection's configuration.
  auto udp = std::make_shared<ScopeUdpRoad>();
  udp->device = native->device;
  udp->clock = tcp->clock;
  udp->blocking = shares->spawn_blocking;
  road->udp = std::move(udp);
  road->tcp = std::move(tcp);
  shares->road = std::move(road);
  return shares;
}

using StartResult = base::Result<std::shared_ptr<NativeRuntime>, NativeStartFailure>;

// The driver connection started on the blocking pool: each attempt raced against a start tick
// every second that reports the start's progress, a start refused for a reason that may pass
// tried again after a doubling back-off while the start deadline allows.
asio::awaitable<base::Result<std::shared_ptr<NativeRuntime>, ServiceError>> start_driver_connection(
    HostServices& services, const StopFlag::Receiver& stop, const BlockingSpawner& spawn,
    const platform::ServiceStatusHandle& status, std::uint32_t& checkpoint) {
  const auto deadline = Clock::now() + kNativeStartDeadline;
  auto backoff = std::chrono::duration_cast<Clock::duration>(kFirstStartBackoff);
  while (true) {
    // The attempt is a blocking job, raced against a start tick every second; a refused or
    // dropped job yields none.
    auto receiver = base::start_blocking(
        spawn, [&services, stop] { return services.start_native_runtime(stop); });
    std::optional<StartResult> result;
    for (auto tick = Clock::now() + 1s;; tick += 1s) {
      auto attempt = base::receive(receiver);
      auto ticking = base::pause_until(tick);
      auto raced = co_await base::first_of(std::move(attempt), std::move(ticking));
      if (raced.index() == 0) {
        result = std::move(std::get<0>(raced));
        break;
      }
      // A report failure here is not the start's failure; the next report tries again.
      (void)report_start_step(status, checkpoint);
    }
    if (result && result->ok()) co_return std::move(*result).value();
    if (!result) {
      co_return base::fail(wrap_service_failure(stage::kHostApplications,
                                                ServiceError::message("driver start ended")));
    }
    const auto& failure = result->error();
    if (!native_start_retriable(failure) || Clock::now() + backoff > deadline) {
      co_return base::fail(wrap_service_failure(stage::kHostApplications, failure.error));
    }
    (void)report_start_step(status, checkpoint);
    auto backing_off = base::pause_for(backoff);
    co_await std::move(backing_off);
    backoff = std::min<Clock::duration>(backoff * 2, kMostStartBackoff);
  }
}

// After a wake, an idle driver connection whose native observations failed twice over stops
// the run (the service manager starts it again); routing activity clears the failures.
std::optional<ServiceError> idle_resume_failure(NativeObservationHealth& resume,
                                                HostServices& services) {
  return resume.lane.call([&]() -> std::optional<ServiceError> {
    if (resume.idle_failures == 0) return std::nullopt;
    if (services.summarize_controller_activity() > 0) {
      resume.idle_failures = 0;
    } else if (resume.idle_failures >= 2) {
      (void)write_service_event_log(
          platform::event_type::kWarning, event_id::kServiceWarning,
          "Gen2 idle driver connection failed repeated native verification after wake; "
          "restarting RouteService");
      return ServiceError::message("idle_native_observation_after_resume");
    }
    return std::nullopt;
  });
}

// The stop phase's budget: while the phase waits within it, STOP_PENDING is reported again
// every second with a rising checkpoint.
class StopBudget {
 public:
  StopBudget(const platform::ServiceStatusHandle& status, std::shared_ptr<Waker> waker)
      : status_(status), waker_(std::move(waker)) {}

  // The budget runs from now.
  void start() {
    end_ = Clock::now() + kStopBudget;
    next_tick_ = Clock::now() + 1s;
  }

  // Waits for `done` within the budget, renewing STOP_PENDING every second; whether it came
  // before the budget ran out.
  template <class Done>
  asio::awaitable<bool> within(Done done) {
    while (!done()) {
      if (Clock::now() >= end_) co_return false;
      tick();
      co_await base::wait_notified(waker_, std::min(end_, next_tick_));
    }
    co_return true;
  }

 private:
  void tick() {
    if (Clock::now() < next_tick_) return;
    next_tick_ += 1s;
    if (counter_ < std::numeric_limits<std::uint32_t>::max()) ++counter_;
    (void)report_service_status(status_, svc::kStopPending, svc::kAcceptStop, {}, counter_, 3s);
  }

  const platform::ServiceStatusHandle& status_;
  std::shared_ptr<Waker> waker_;
  Clock::time_point end_{};
  Clock::time_point next_tick_{};
  std::uint32_t counter_ = 1;
};

// The main loop: `start` opens the run's inputs in their fixed order, the running phase
// (HostLoopStep) serves them until one ends the run, and `stop` drains the tasks within the stop
// budget, cancelling and awaiting what is still running after it. The run owns the inputs, the
// tasks and the host record.
class HostMainLoop {
 public:
  HostMainLoop(base::Runtime& runtime, HostServices& services, StopFlag::Receiver stop,
               const platform::ServiceStatusHandle& status, std::uint32_t& start_checkpoint,
               SystemEventReceiver events, asio::any_io_executor executor)
      : runtime_(runtime),
        services_(services),
        stop_(std::move(stop)),
        status_(status),
        start_checkpoint_(start_checkpoint),
        events_(std::move(events)),
        executor_(std::move(executor)),
        input_(executor_, waker_),
        fetch_(executor_, waker_),
        observer_(executor_, waker_) {
    stop_.add_waker(waker_);
    events_.add_waker(waker_);
  }

  asio::awaitable<base::Result<void, ServiceError>> run();

 private:
  friend class HostLoopStep;

  // ---- Start ----

  asio::awaitable<base::Result<void, ServiceError>> start() {
    if (auto store = services_.open_protected_install_store(); !store.ok()) {
      co_return base::fail(wrap_service_failure(stage::kHostInstallation, store.error()));
    }
    auto inputs = services_.load_protected_service_inputs();
    if (!inputs.ok()) {
      co_return base::fail(wrap_service_failure(stage::kHostConfiguration, inputs.error()));
    }
    configuration_.emplace(inputs.value());
    auto [config_sender, config_receiver] = ConfigurationChannel::make(1, waker_);
    config_receiver_.emplace(std::move(config_receiver));
    fetch_.spawn(
        run_host_configuration_fetch(std::move(config_sender), services_.configuration_source()));

    auto native = co_await start_driver_connection(services_, stop_, blocking_spawner(), status_,
                                                   start_checkpoint_);
    if (!native.ok()) {
      co_await end_fetch();
      co_return base::fail(native.error());
    }
    native_ = std::move(native).value();
    auto first_pipe = services_.create_request_pipe_instance(true);
    if (!first_pipe.ok()) {
      co_await end_fetch();
      co_return base::fail(
          wrap_service_failure(stage::kHostPipe, ServiceError::of(first_pipe.error())));
    }
    if (auto runtime_pipe = services_.open_runtime_pipe_server(); !runtime_pipe.ok()) {
      co_await end_fetch();
      co_return base::fail(wrap_service_failure(stage::kHostInstallation, runtime_pipe.error()));
    }

    const auto epoch = native_->service_epoch;
    auto [request_sender, request_receiver] = RequestChannel::make(kRequestChannelCapacity, waker_);
    request_receiver_.emplace(std::move(request_receiver));
    auto lanes = split_runtime_lanes(runtime_);
    input_.spawn(request_input_task(std::move(first_pipe).value(), input_stop_.subscribe(),
                                    std::move(request_sender), epoch, directory_, services_,
                                    std::move(lanes.pipe)));

    dispatcher_ = native_->device->dispatcher();
    router_shares_ = host_router_shares(services_, native_, lanes.flows.value_or(executor_),
                                        lanes.flows, blocking_spawner());
    host_.emplace(
        executor_, waker_, epoch,
        [this, host_stop = host_stop_.subscribe(), epoch](AccountRouteKey key,
                                                          CommandQueue::Receiver queue,
                                                          std::shared_ptr<PrincipalEntry> entry) {
          return run_principal_actor(host_stop, epoch, key, std::move(queue), std::move(entry));
        },
        directory_);

    if (auto running = report_service_status(status_, svc::kRunning, kRunningControls, {}, 0, 0ns);
        !running.ok()) {
      run_result_ = wrap_service_failure(stage::kHostRunningStatus, running.error());
    }
    observer_.spawn(services_.completion_observer(stop_, blocking_spawner(), resume_));
    next_tick_ = Clock::now();  // the first tick fires at once
    co_return base::Result<void, ServiceError>{};
  }

  // A principal's actor over the run's shares: its routing, its configuration and the
  // driver's epoch.
  asio::awaitable<std::optional<std::vector<PrincipalRequest>>> run_principal_actor(
      StopFlag::Receiver host_stop, Bytes16 epoch, AccountRouteKey key,
      CommandQueue::Receiver queue, std::shared_ptr<PrincipalEntry> entry) {
    auto dispatcher = dispatcher_;
    HostActorInputs in{
        host_stop,
        key,
        std::move(queue),
        std::move(entry),
        services_.account_routing(key, blocking_spawner()),
        epoch,
        [dispatcher] { return v1_gen2_control::read_native_epoch_ended(*dispatcher); },
        router_shares_,
        configuration_->subscribe(),
        &configuration_usable,
        executor_};
    return run_host_actor(std::move(in));
  }

  // Cancels the configuration fetch and waits for its end (a download in flight is bounded by
  // its own time-out).
  asio::awaitable<void> end_fetch() {
    fetch_.cancel_all();
    co_await fetch_.drain();
  }

  std::function<bool(std::function<void()>)> blocking_spawner() {
    return [&runtime = runtime_](std::function<void()> job) {
      return runtime.spawn_blocking(std::move(job));
    };
  }

  // ---- Stop ----

  void take_ends() {
    if (!input_ended_ && input_.take_finished()) input_ended_ = true;
    while (fetch_.take_finished()) {
    }
    while (observer_.take_finished()) {
    }
    while (host_->actors.take_finished()) {
    }
    while (host_->status_tasks.take_finished()) {
    }
  }

  asio::awaitable<base::Result<void, ServiceError>> stop() {
    std::optional<ServiceError> stop_report;
    if (auto stopping =
            report_service_status(status_, svc::kStopPending, svc::kAcceptStop, {}, 1, 3s);
        !stopping.ok()) {
      stop_report = wrap_service_failure(stage::kHostStopStatus, stopping.error());
    }
    fetch_.cancel_all();
    observer_.cancel_all();
    input_stop_.send(true);
    host_stop_.send(true);
    forget_principals(*host_);
    host_->deferred_requests.clear();
    // Closing the request channel drops what waits in it unanswered.
    request_receiver_.reset();

    budget_.start();
    bool drained = co_await budget_.within([&] {
      take_ends();
      return input_ended_;
    });
    // The controller's shutdown is a blocking job beside the actors' drain; its end wakes the
    // loop's waker while the drain is judged.
    std::optional<OneShot<std::monostate>::Receiver> controller_done;
    if (drained) {
      controller_done.emplace(base::start_blocking(
          blocking_spawner(), [&services = services_] { services.shut_down_controller(); }));
      controller_done->notify(waker_);
      std::optional<std::monostate> ignored;
      drained = co_await budget_.within([&] {
        take_ends();
        return host_->actors.empty() && host_->status_tasks.empty() && fetch_.empty() &&
               observer_.empty() &&
               controller_done->try_take(ignored) !=
                   OneShot<std::monostate>::Receiver::Outcome::timed_out;
      });
    }
    if (!drained) {
      input_.cancel_all();
      host_->actors.cancel_all();
      host_->status_tasks.cancel_all();
      (void)write_service_event_log(
          platform::event_type::kWarning, event_id::kServiceWarning,
          "Gen2 service stop budget used actors_left=" + std::to_string(host_->actors.size()) +
              " budget_s=" + std::to_string(kStopBudgetSeconds) +
              " pid=" + std::to_string(platform::current_process_id()));
      // Cancelled tasks end at their next wait; nothing is left running behind the run.
      co_await input_.drain();
      co_await host_->actors.drain();
      co_await host_->status_tasks.drain();
      co_await fetch_.drain();
      co_await observer_.drain();
    }
    // Bounded by the controller's own deadline.
    if (controller_done) (void)co_await base::receive(*controller_done);
    host_.reset();
    dispatcher_.reset();
    native_.reset();
    auto result = combine_service_failures(std::move(run_result_), std::move(stop_report));
    if (result) co_return base::fail(std::move(*result));
    co_return base::Result<void, ServiceError>{};
  }

  base::Runtime& runtime_;
  HostServices& services_;
  StopFlag::Receiver stop_;
  const platform::ServiceStatusHandle& status_;
  std::uint32_t& start_checkpoint_;
  SystemEventReceiver events_;
  asio::any_io_executor executor_;
  std::shared_ptr<Waker> waker_ = std::make_shared<Waker>();

  std::optional<Broadcast<std::shared_ptr<const ConfigurationSnapshot>>::Sender> configuration_;
  std::optional<ConfigurationChannel::Receiver> config_receiver_;
  std::shared_ptr<NativeRuntime> native_;
  std::shared_ptr<v1_gen2_control::NativeDispatcher> dispatcher_;
  std::shared_ptr<const HostRouterShares> router_shares_;
  std::optional<RequestChannel::Receiver> request_receiver_;
  StopFlag::Sender input_stop_{false};
  StopFlag::Sender host_stop_{false};
  // Shared with the completion observer, which counts the failed native observations.
  std::shared_ptr<NativeObservationHealth> resume_ = std::make_shared<NativeObservationHealth>();
  base::TaskSet<InputEnded> input_;
  base::TaskSet<ConfigurationFetchEnd> fetch_;
  base::TaskSet<std::optional<ServiceError>> observer_;
  bool input_ended_ = false;
  // The host's principals, published for the request pipe's connections.
  std::shared_ptr<PrincipalDirectory> directory_ = std::make_shared<PrincipalDirectory>();
  std::optional<HostRecord> host_;

  std::optional<ServiceError> run_result_;
  bool return_to_stop_ = false;
  Clock::time_point next_tick_{};
  StopBudget budget_{status_, waker_};
};

// The running phase: each `step` serves the first ready source in the order of
// kHostLoopSourceOrder (or waits for one). It owns what readiness took from each source until
// serving the source takes it; the sources themselves are the run's.
class HostLoopStep {
 public:
  explicit HostLoopStep(HostMainLoop& run) : run_(run) {}

  // The step's view of each source (serve_first_ready_source). Readiness takes the source's
  // item into its slot below, and serving the source takes it from there.
  bool ready(HostLoopSource source) {
    switch (source) {
      case HostLoopSource::stop_flag:
        return stop_seen(run_.stop_);
      case HostLoopSource::configuration:
        if (!config_body_) config_body_ = run_.config_receiver_->try_receive();
        return config_body_ || run_.config_receiver_->ended();
      case HostLoopSource::withdrawal:
        if (!withdrawal_) withdrawal_ = run_.services_.poll_installation_withdrawal();
        return withdrawal_.has_value();
      case HostLoopSource::completion_observer:
        if (!observer_end_) observer_end_ = run_.observer_.take_finished();
        return observer_end_.has_value();
      case HostLoopSource::request_input:
        if (!input_end_) input_end_ = run_.input_.take_finished();
        return input_end_.has_value();
      case HostLoopSource::finished_actor:
        if (!actor_end_ && !run_.host_->actors.empty())
          actor_end_ = run_.host_->actors.take_finished();
        return actor_end_.has_value();
      case HostLoopSource::host_tick:
        return Clock::now() >= run_.next_tick_;
      case HostLoopSource::system_event:
        if (!event_) event_ = run_.events_.try_receive();
        return event_.has_value();
      case HostLoopSource::request_channel:
        if (!request_) request_ = run_.request_receiver_->try_receive();
        return request_ || run_.request_receiver_->ended();
    }
    return false;
  }

  HostLoopServed serve(HostLoopSource source) {
    switch (source) {
      case HostLoopSource::stop_flag:
        return HostLoopServed::ended;
      case HostLoopSource::configuration:
        return serve_configuration();
      case HostLoopSource::withdrawal:
        return serve_withdrawal();
      case HostLoopSource::completion_observer:
        return serve_completion_observer();
      case HostLoopSource::request_input:
        return serve_request_input();
      case HostLoopSource::finished_actor:
        return serve_finished_actor();
      case HostLoopSource::host_tick:
        return serve_host_tick();
      case HostLoopSource::system_event:
        return serve_system_event();
      case HostLoopSource::request_channel:
        return serve_request_channel();
    }
    return HostLoopServed::ended;
  }

  // One ready source served, or a wait for one; false once the run is to stop.
  asio::awaitable<bool> step() {
    if (run_.run_result_) run_.return_to_stop_ = true;
    if (run_.return_to_stop_) co_return false;
    while (run_.host_->status_tasks.take_finished()) {
    }
    if (auto served = serve_first_ready_source(*this)) co_return *served == HostLoopServed::served;
    co_await base::wait_notified(run_.waker_, run_.next_tick_);
    co_return true;
  }

 private:
  HostLoopServed end_with(ServiceError error) {
    run_.run_result_ = wrap_service_failure(stage::kHostRun, std::move(error));
    return HostLoopServed::ended;
  }

  HostLoopServed serve_configuration() {
    if (auto body = std::exchange(config_body_, std::nullopt)) {
      auto committed = run_.services_.commit_approved_configuration(*body);
      if (!committed.ok()) return end_with(committed.error().context("configuration_update"));
      if (committed.value()) run_.configuration_->send(committed.value());
      return HostLoopServed::served;
    }
    return end_with(run_exit("configuration_channel_ended"));
  }

  HostLoopServed serve_withdrawal() {
    auto withdrawn = *std::exchange(withdrawal_, std::nullopt);
    return end_with(withdrawn ? *withdrawn
                              : ServiceError::message("installation withdrawal ended"));
  }

  HostLoopServed serve_completion_observer() {
    auto end = std::exchange(observer_end_, std::nullopt);
    if (auto* failure = std::get_if<std::string>(&end->outcome)) {
      return end_with(ServiceError::message(*failure));
    }
    if (auto& error = std::get<0>(end->outcome)) return end_with(*error);
    if (stop_seen(run_.stop_)) return HostLoopServed::ended;
    return end_with(run_exit("completion_observer_ended"));
  }

  HostLoopServed serve_request_input() {
    auto end = std::exchange(input_end_, std::nullopt);
    run_.input_ended_ = true;
    if (auto* failure = std::get_if<std::string>(&end->outcome)) {
      return end_with(ServiceError::message(*failure).context("request_input_join"));
    }
    return end_with(run_exit("request_input_ended"));
  }

  HostLoopServed serve_finished_actor() {
    handle_request_input(*run_.host_, std::move(*std::exchange(actor_end_, std::nullopt)));
    return HostLoopServed::served;
  }

  HostLoopServed serve_host_tick() {
    run_.next_tick_ = Clock::now() + kHostTick;  // missed ticks are skipped
    if (auto poisoned = log_native_epoch_poisoned(epoch_ended())) return end_with(*poisoned);
    if (auto failed = idle_resume_failure(*run_.resume_, run_.services_)) return end_with(*failed);
    run_host_periodic_step(*run_.host_);
    return HostLoopServed::served;
  }

  HostLoopServed serve_system_event() {
    auto event = std::exchange(event_, std::nullopt);
    if (auto poisoned = log_native_epoch_poisoned(epoch_ended())) return end_with(*poisoned);
    if (event->kind == ServiceSystemEvent::Kind::PowerResume) {
      run_.resume_->lane.call([resume = run_.resume_.get()] {
        resume->last_resume = Clock::now();
        resume->idle_failures = 0;
      });
    }
    notify_principals_of_system_event(*run_.host_,
                                      event->kind == ServiceSystemEvent::Kind::PowerResume ? 0 : 1,
                                      event->session_id);
    return HostLoopServed::served;
  }

  HostLoopServed serve_request_channel() {
    if (auto request = std::exchange(request_, std::nullopt)) {
      handle_principal_request(*run_.host_, std::move(*request));
      return HostLoopServed::served;
    }
    return end_with(run_exit("request_channel_closed"));
  }

  bool epoch_ended() const { return v1_gen2_control::read_native_epoch_ended(*run_.dispatcher_); }

  HostMainLoop& run_;
  // What the step's readiness took from its source, until serving the source takes it.
  std::optional<std::vector<std::uint8_t>> config_body_;
  std::optional<SourceEnd> withdrawal_;
  std::optional<base::TaskSet<std::optional<ServiceError>>::End> observer_end_;
  std::optional<base::TaskSet<InputEnded>::End> input_end_;
  std::optional<ActorEnd> actor_end_;
  std::optional<ServiceSystemEvent> event_;
  std::optional<PrincipalRequest> request_;
};

asio::awaitable<base::Result<void, ServiceError>> HostMainLoop::run() {
  if (auto started = co_await start(); !started.ok()) co_return base::fail(started.error());
  HostLoopStep steps(*this);
  while (co_await steps.step()) {
  }
  co_return co_await stop();
}

}  // namespace

base::Result<void, ServiceError> run_gen2_host(base::Runtime& runtime, HostServices& services,
                                               StopFlag::Receiver stop,
                                               const platform::ServiceStatusHandle& status,
                                               std::uint32_t& start_checkpoint,
                                               SystemEventReceiver events) {
  auto strand = asio::make_strand(runtime.io());
  HostMainLoop loop(runtime, services, std::move(stop), status, start_checkpoint, std::move(events),
                    strand);
  std::promise<base::Result<void, ServiceError>> done;
  auto result = done.get_future();
  asio::co_spawn(strand, loop.run(),
                 [&done](std::exception_ptr failure, base::Result<void, ServiceError> value) {
                   if (failure) {
                     value = base::fail(wrap_service_failure(
                         stage::kHostRun, ServiceError::message("host main loop panicked")));
                   }
                   done.set_value(std::move(value));
                 });
  return result.get();
}

base::Result<void, ServiceError> gen2_host_actor_loop(base::Runtime& runtime,
                                                      StopFlag::Receiver stop,
                                                      const platform::ServiceStatusHandle& status,
                                                      std::uint32_t& start_checkpoint,
                                                      SystemEventReceiver events) {
  auto services = make_host_services();
  return run_gen2_host(runtime, *services, std::move(stop), status, start_checkpoint,
                       std::move(events));
}

}  // namespace quorvan::v1_client_service
