// The normal run: opening the run's inputs, the driver connection with its start retries, the
// main loop over the host's sources in their fixed order, and the stop phase with its budget.
#include "v1_client_service/host_main_loop.hpp"

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>

#include "platform/event_log.hpp"
#include "platform/machine_root.hpp"
#include "v1_client_service/host.hpp"
#include "v1_client_service/host_services.hpp"
#include "v1_client_service/local_requests.hpp"
#include "v1_client_service/service_event_log.hpp"
#include "v1_client_service/service_failure.hpp"
#include "v1_client_service/service_kinds.hpp"
#include "v1_client_service/service_main.hpp"
#include "v1_gen2_control/native_dispatcher.hpp"

namespace quorvan::v1_client_service {

using namespace std::chrono_literals;
namespace svc = platform::service;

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

// A task on its own thread whose end the loop polls.
class Task {
 public:
  template <class F>
  explicit Task(F body)
      : done_(std::make_shared<std::atomic<bool>>(false)),
        thread_([body = std::move(body), done = done_]() mutable {
          body();
          done->store(true);
        }) {}
  ~Task() {
    if (thread_.joinable()) thread_.detach();
  }
  bool done() const { return done_->load(); }
  void join() { thread_.join(); }
  // Left to end alone.
  void abandon() { thread_.detach(); }

 private:
  std::shared_ptr<std::atomic<bool>> done_;
  std::thread thread_;
};

base::Result<std::shared_ptr<NativeRuntime>, ServiceError> start_driver_connection(
    HostServices& services, const platform::ServiceStatusHandle& status,
    std::uint32_t& checkpoint) {
  const auto deadline = Clock::now() + kNativeStartDeadline;
  auto backoff = std::chrono::duration_cast<Clock::duration>(kFirstStartBackoff);
  while (true) {
    auto [sender, receiver] =
        OneShot<base::Result<std::shared_ptr<NativeRuntime>, NativeStartFailure>>::make();
    std::thread attempt([&services, sender = std::move(sender)]() mutable {
      sender.send(services.start_native_runtime());
    });
    std::optional<base::Result<std::shared_ptr<NativeRuntime>, NativeStartFailure>> result;
    auto tick = Clock::now() + 1s;
    while (true) {
      auto outcome = receiver.wait_until(tick, nullptr, result);
      if (outcome != decltype(receiver)::Outcome::timed_out) break;
      // A report failure here is not the start's failure; the next report tries again.
      (void)report_start_step(status, checkpoint);
      tick += 1s;
    }
    attempt.join();
    if (result && result->ok()) return std::move(*result).value();
    if (!result)
      return base::fail(wrap_service_failure(stage::kHostApplications,
                                             ServiceError::message("driver start ended")));
    const auto& failure = result->error();
    if (!native_start_retriable(failure) || Clock::now() + backoff > deadline) {
      return base::fail(wrap_service_failure(stage::kHostApplications, failure.error));
    }
    (void)report_start_step(status, checkpoint);
    std::this_thread::sleep_for(backoff);
    backoff = std::min<Clock::duration>(backoff * 2, kMostStartBackoff);
  }
}

struct ResumeObservation {
  std::mutex mutex;
  std::optional<Clock::time_point> last_resume;
  std::uint8_t idle_failures = 0;
};

}  // namespace

base::Result<void, ServiceError> run_gen2_host(HostServices& services, StopReceiver stop,
                                               const platform::ServiceStatusHandle& status,
                                               std::uint32_t& start_checkpoint,
                                               SystemEventReceiver events) {
  // ---- Start ----
  if (auto store = services.open_protected_install_store(); !store.ok()) {
    return base::fail(wrap_service_failure(stage::kHostInstallation, store.error()));
  }
  auto inputs = services.load_protected_service_inputs();
  if (!inputs.ok()) {
    return base::fail(wrap_service_failure(stage::kHostConfiguration, inputs.error()));
  }
  Broadcast<std::shared_ptr<const ConfigurationSnapshot>>::Sender configuration(inputs.value());
  auto [config_sender, config_receiver] = ConfigurationChannel::make(1);
  services.start_configuration_fetch(std::move(config_sender));

  auto native = start_driver_connection(services, status, start_checkpoint);
  if (!native.ok()) {
    services.stop_configuration_fetch();
    return base::fail(native.error());
  }
  auto runtime = std::move(native).value();
  auto first_pipe = services.create_request_pipe_instance(true);
  if (!first_pipe.ok()) {
    services.stop_configuration_fetch();
    return base::fail(wrap_service_failure(stage::kHostPipe,
                                           ServiceError::of(IoError::from(first_pipe.error()))));
  }
  if (auto runtime_pipe = services.open_runtime_pipe_server(); !runtime_pipe.ok()) {
    services.stop_configuration_fetch();
    return base::fail(wrap_service_failure(stage::kHostInstallation, runtime_pipe.error()));
  }
  ResumeObservation resume;

  auto loop_waker = std::make_shared<Waker>();
  auto [request_sender, request_receiver] =
      RequestChannel::make(kRequestChannelCapacity, loop_waker);
  StopFlag::Sender input_stop(false);
  const auto epoch = runtime->service_epoch;
  auto request_input = std::make_unique<Task>(
      [pipe = std::make_shared<platform::NamedPipeServer>(std::move(first_pipe).value()),
       stop_flag = input_stop.subscribe(), sender = std::move(request_sender), epoch,
       &services]() mutable {
        serve_local_request_pipe(
            std::move(*pipe), std::move(stop_flag), std::move(sender), epoch,
            [&services] { return services.create_request_pipe_instance(false); });
      });

  StopFlag::Sender host_stop(false);
  auto dispatcher = runtime->device->dispatcher();
  auto native_epoch_ended = [dispatcher] {
    return v1_gen2_control::read_native_epoch_ended(*dispatcher);
  };
  auto host = std::make_unique<HostRecord>(
      loop_waker, epoch,
      [&services, host_stop_rx = host_stop.subscribe(), epoch, native_epoch_ended](
          AccountRouteKey key, CommandQueue::Receiver queue,
          std::shared_ptr<PrincipalEntry> entry) {
        HostActorInputs in{host_stop_rx,
                           key,
                           std::move(queue),
                           std::move(entry),
                           services.account_routing(key),
                           epoch,
                           native_epoch_ended};
        return run_host_actor(std::move(in));
      });

  std::optional<ServiceError> run_result;
  if (auto running = report_service_status(status, svc::kRunning, kRunningControls, {}, 0, 0ns);
      !running.ok()) {
    run_result = wrap_service_failure(stage::kHostRunningStatus, running.error());
  }

  // ---- Main loop ----
  auto next_tick = Clock::now();  // the first tick fires at once
  auto end_with = [&](ServiceError error) {
    run_result = wrap_service_failure(stage::kHostRun, std::move(error));
  };
  bool ended = run_result.has_value();
  while (!ended) {
    if (stop.stop_seen()) break;
    if (auto body = config_receiver.try_receive()) {
      auto committed = services.commit_approved_configuration(*body);
      if (!committed.ok()) {
        end_with(committed.error().context("configuration_update"));
        break;
      }
      if (committed.value()) configuration.send(committed.value());
      continue;
    }
    if (config_receiver.ended()) {
      end_with(run_exit("configuration_channel_ended"));
      break;
    }
    if (auto withdrawn = services.poll_installation_withdrawal()) {
      end_with(*withdrawn ? **withdrawn : ServiceError::message("installation withdrawal ended"));
      break;
    }
    if (auto observed = services.poll_completion_observer()) {
      if (*observed) {
        end_with(**observed);
        break;
      }
      if (stop.stop_seen()) break;
      end_with(run_exit("completion_observer_ended"));
      break;
    }
    if (request_input->done()) {
      end_with(run_exit("request_input_ended"));
      break;
    }
    if (!host->actors.empty()) {
      if (auto finished = host->actors.take_finished()) {
        handle_request_input(*host, std::move(*finished));
        continue;
      }
    }
    auto now = Clock::now();
    if (now >= next_tick) {
      next_tick = now + kHostTick;  // missed ticks are skipped
      if (auto poisoned = log_native_epoch_poisoned(native_epoch_ended())) {
        end_with(*poisoned);
        break;
      }
      {
        std::lock_guard lock(resume.mutex);
        if (resume.idle_failures != 0) {
          if (services.summarize_controller_activity() > 0) {
            resume.idle_failures = 0;
          } else if (resume.idle_failures >= 2) {
            (void)write_service_event_log(
                platform::event_type::kWarning, event_id::kServiceWarning,
                "Gen2 idle driver connection failed repeated native verification after wake; "
                "restarting RouteService");
            end_with(ServiceError::message("idle_native_observation_after_resume"));
            break;
          }
        }
      }
      run_host_periodic_step(*host);
      continue;
    }
    if (auto event = events.try_receive()) {
      if (auto poisoned = log_native_epoch_poisoned(native_epoch_ended())) {
        end_with(*poisoned);
        break;
      }
      if (event->kind == ServiceSystemEvent::Kind::PowerResume) {
        std::lock_guard lock(resume.mutex);
        resume.last_resume = Clock::now();
        resume.idle_failures = 0;
      }
      notify_principals_of_system_event(
          *host, event->kind == ServiceSystemEvent::Kind::PowerResume ? 0 : 1, event->session_id);
      continue;
    }
    if (auto request = request_receiver.try_receive()) {
      handle_principal_request(*host, std::move(*request));
      continue;
    }
    if (request_receiver.ended()) {
      end_with(run_exit("request_channel_closed"));
      break;
    }
    // The stop flag and the system events are polled at least every 50 ms.
    loop_waker->wait_until(std::min(next_tick, Clock::now() + 50ms));
  }

  // ---- Stop ----
  std::optional<ServiceError> stop_report;
  if (auto stopping = report_service_status(status, svc::kStopPending, svc::kAcceptStop, {}, 1, 3s);
      !stopping.ok()) {
    stop_report = wrap_service_failure(stage::kHostStopStatus, stopping.error());
  }
  services.stop_configuration_fetch();
  input_stop.send(true);
  host_stop.send(true);
  host->principals.clear();
  host->deferred_requests.clear();
  {
    // Closing the request channel drops what waits in it unanswered.
    auto closing = std::move(request_receiver);
  }

  const auto budget_end = Clock::now() + kStopBudget;
  std::uint32_t stop_counter = 1;
  auto next_stop_tick = Clock::now() + 1s;
  auto stop_tick = [&] {
    if (Clock::now() < next_stop_tick) return;
    next_stop_tick += 1s;
    if (stop_counter < std::numeric_limits<std::uint32_t>::max()) ++stop_counter;
    (void)report_service_status(status, svc::kStopPending, svc::kAcceptStop, {}, stop_counter, 3s);
  };
  bool drained = false;
  while (Clock::now() < budget_end) {
    if (request_input->done()) {
      request_input->join();
      drained = true;
      break;
    }
    stop_tick();
    std::this_thread::sleep_for(10ms);
  }
  if (drained) {
    services.shut_down_controller();
    drained = false;
    while (Clock::now() < budget_end) {
      while (host->actors.take_finished()) {
      }
      if (host->actors.empty()) {
        drained = true;
        break;
      }
      stop_tick();
      host->actors.drain_until(std::min(budget_end, Clock::now() + 100ms));
    }
  }
  if (!drained) {
    if (!request_input->done()) request_input->abandon();
    (void)write_service_event_log(
        platform::event_type::kWarning, event_id::kServiceWarning,
        "Gen2 service stop budget used actors_left=" + std::to_string(host->actors.size()) +
            " budget_s=" + std::to_string(kStopBudgetSeconds) +
            " pid=" + std::to_string(platform::current_process_id()));
  }
  host.reset();
  request_input.reset();
  runtime.reset();
  auto result = combine_service_failures(std::move(run_result), std::move(stop_report));
  if (result) return base::fail(std::move(*result));
  return {};
}

base::Result<void, ServiceError> gen2_host_actor_loop(ServiceRuntime& runtime, StopReceiver stop,
                                                      const platform::ServiceStatusHandle& status,
                                                      std::uint32_t& start_checkpoint,
                                                      SystemEventReceiver events) {
  return runtime.run_blocking([&]() -> base::Result<void, ServiceError> {
    auto services = make_host_services();
    return run_gen2_host(*services, std::move(stop), status, start_checkpoint, std::move(events));
  });
}

base::Result<void, ServiceError> run_precommit_service(ServiceRuntime&, StopReceiver,
                                                       const std::vector<std::string>&,
                                                       const platform::ServiceStatusHandle&) {
  return base::fail(ServiceError::message("precommit run not available in this build"));
}

}  // namespace quorvan::v1_client_service
