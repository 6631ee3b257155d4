#include "service_main.hpp"

#include <iostream>
#include <limits>
#include <memory>

#include "base/runtime.hpp"
#include "host_main_loop.hpp"
#include "platform/model/event_log.hpp"
#include "service_failure.hpp"
#include "v1_client_service/service_event_log.hpp"

namespace quorvan::v1_client_service {

namespace svc = platform::service;

ServiceControlHandler::ServiceControlHandler(StopFlag::Sender stop, SystemEventSender events)
    : stop_(std::move(stop)), events_(std::move(events)) {}

std::uint32_t ServiceControlHandler::handle_service_control(
    std::uint32_t control, std::uint32_t event_type, std::span<const std::uint8_t> event_data) {
  constexpr std::uint32_t kAnswered = platform::win32::kSuccess;
  constexpr std::uint32_t kNotImplemented = platform::win32::kCallNotImplemented;
  return lane_.call([&]() -> std::uint32_t {
    switch (control) {
      case svc::kControlStop:
      case svc::kControlShutdown:
      case svc::kControlPreshutdown:
        if (stop_) {
          stop_->send(true);
          stop_.reset();
          events_.reset();
        }
        return kAnswered;
      case svc::kControlInterrogate:
        return kAnswered;
      case svc::kControlSessionChange:
        if (event_type == svc::kWtsSessionLogoff) {
          auto notification = platform::read_session_notification(event_data);
          if (notification && events_) {
            // A full or closed queue drops the event; the control is still answered.
            (void)events_->try_send(
                {ServiceSystemEvent::Kind::SessionLogoff, notification->session_id});
          }
          return kAnswered;
        }
        return event_type >= 1 && event_type <= 11 ? kAnswered : kNotImplemented;
      case svc::kControlPowerEvent:
        switch (event_type) {
          case svc::kPbtApmResumeAutomatic:
            if (events_) (void)events_->try_send({ServiceSystemEvent::Kind::PowerResume, 0});
            return kAnswered;
          case 0:
          case 2:
          case 4:
          case 6:
          case 7:
          case 9:
          case 10:
          case 11:
          case svc::kPbtPowerSettingChange:
            return kAnswered;
          default:
            return kNotImplemented;
        }
      default:
        return kNotImplemented;
    }
  });
}

ServiceError win32_failure(const platform::Win32Error& error) {
  return ServiceError::of(IoError::windows(error.code));
}

base::Result<void, ServiceError> report_service_status(const platform::ServiceStatusHandle& handle,
                                                       std::uint32_t state,
                                                       std::uint32_t controls_accepted,
                                                       ServiceExitCode exit_code,
                                                       std::uint32_t check_point,
                                                       std::chrono::nanoseconds wait_hint) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait_hint);
  auto millis = static_cast<std::uint64_t>(seconds.count()) * 1000 +
                static_cast<std::uint64_t>((wait_hint - seconds).count()) / 1000000;
  if (wait_hint.count() < 0 || millis > std::numeric_limits<std::uint32_t>::max()) {
    return base::fail(ServiceError::message("service wait hint out of range"));
  }
  platform::ServiceStatus status;
  status.service_type = svc::kWin32OwnProcess;
  status.current_state = state;
  status.controls_accepted = controls_accepted;
  if (exit_code.service_specific) {
    status.win32_exit_code = platform::win32::kServiceSpecificError;
    status.service_specific_exit_code = *exit_code.service_specific;
  } else {
    status.win32_exit_code = exit_code.win32;
  }
  status.check_point = check_point;
  status.wait_hint = static_cast<std::uint32_t>(millis);
  auto reported = platform::set_service_status(handle, status);
  if (!reported.ok()) return base::fail(win32_failure(reported.error()));
  return {};
}

namespace {

// The lanes the route service runs its request pipe on. Four serve many clients at two to two
// and a half times the rate of one worker; more lanes take more clients at once than the pipe's
// connection cap admits, and the clients dropped at the cap cost more than the lanes gain.
constexpr unsigned kRequestPipeLanes = 4;
// One more lane, the runtime's first, runs the scopes' flows (see the host main loop).
constexpr unsigned kFlowLanes = 1;

std::optional<ServiceError> run_service(const platform::ServiceStatusHandle& status,
                                        const std::vector<std::string>& arguments,
                                        StopFlag::Receiver stop, SystemEventReceiver events) {
  using namespace std::chrono_literals;
  auto announced = report_service_status(status, svc::kStartPending, 0, {}, 1, 30s);
  if (!announced.ok()) return wrap_service_failure(stage::kHostStartStatus, announced.error());

  auto runtime = base::Runtime::build(0, kFlowLanes + kRequestPipeLanes);
  if (!runtime.ok())
    return wrap_service_failure(stage::kHostRuntime,
                                ServiceError::message(runtime.error().message));

  if (arguments.size() >= 2 && arguments[1] == "--public-precommit") {
    auto result = run_precommit_service(*runtime.value(), std::move(stop), arguments, status);
    runtime.value().reset();
    if (!result.ok()) return result.error();
    return std::nullopt;
  }
  if (arguments.size() == 1 && arguments[0] == kRouteServiceName) {
    std::uint32_t start_checkpoint = 1;
    auto result = gen2_host_actor_loop(*runtime.value(), std::move(stop), status, start_checkpoint,
                                       std::move(events));
    runtime.value()->shut_down(1s);
    if (!result.ok()) return result.error();
    return std::nullopt;
  }
  return ServiceError::message("fixed normal service arguments");
}

}  // namespace

void gen2_service_main(std::vector<std::string> arguments) {
  StopFlag::Sender stop_sender(false);
  auto stop_receiver = stop_sender.subscribe();
  auto [event_sender, event_receiver] = make_system_event_queue(kSystemEventCapacity);
  auto handler =
      std::make_shared<ServiceControlHandler>(std::move(stop_sender), std::move(event_sender));
  auto registered = platform::register_service_ctrl_handler_ex(
      kRouteServiceName, [handler](std::uint32_t control, std::uint32_t event_type,
                                   std::span<const std::uint8_t> data) {
        return handler->handle_service_control(control, event_type, data);
      });

  std::optional<ServiceError> failure;
  if (!registered.ok()) {
    // Without a handle nothing can be reported and no event is written.
    failure = wrap_service_failure(stage::kHostHandler, win32_failure(registered.error()));
  } else {
    const auto& status = registered.value();
    std::optional<ServiceError> run_failure =
        run_service(status, arguments, std::move(stop_receiver), std::move(event_receiver));
    ServiceExitCode exit_code;
    if (run_failure) {
      auto written =
          write_service_event_log(platform::event_type::kError, event_id::kServiceFailure,
                                  format_service_failure_text(*run_failure));
      if (!written.ok()) {
        std::cerr << "Gen2 event publication failed native=Some(" << written.error().code << ")\n";
      }
      exit_code.service_specific = service_exit_code(*run_failure);
    }
    auto stopped =
        report_service_status(status, svc::kStopped, 0, exit_code, 0, std::chrono::nanoseconds(0));
    failure = run_failure;
    if (!stopped.ok()) {
      failure = combine_service_failures(
          std::move(run_failure), wrap_service_failure(stage::kHostFinalStatus, stopped.error()));
    }
  }
  if (failure) std::cerr << format_service_failure_text(*failure) << '\n';
}

}  // namespace quorvan::v1_client_service
