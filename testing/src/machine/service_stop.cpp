#include "testing/machine/service_stop.hpp"

#include <condition_variable>
#include <mutex>

namespace quorvan::testing {

namespace p = platform;

// Shared with the handler, which the dispatcher may still hold after the service main returned.
struct ServiceStop::State {
  std::mutex mutex;
  std::condition_variable changed;
  bool stop = false;
};

base::Result<ServiceStop, platform::Win32Error> ServiceStop::take(std::string_view service,
                                                                  ServiceStopOptions options) {
  auto state = std::make_shared<State>();
  const bool shutdown = options.shutdown_stops;
  auto handle = p::register_service_ctrl_handler_ex(
      service, [state, options = std::move(options)](std::uint32_t control, std::uint32_t,
                                                     std::span<const std::uint8_t>) {
        const bool stops = control == p::service::kControlStop ||
                           (options.shutdown_stops && control == p::service::kControlShutdown);
        if (!stops) {
          if (!options.other_controls) return p::win32::kCallNotImplemented;
          return options.other_controls(control).value_or(p::win32::kCallNotImplemented);
        }
        {
          std::lock_guard lock(state->mutex);
          state->stop = true;
        }
        state->changed.notify_all();
        return p::win32::kSuccess;
      });
  if (!handle) return base::fail(std::move(handle).error());
  return ServiceStop(std::move(state), std::move(handle).value(), shutdown);
}

void ServiceStop::report_running() const {
  p::ServiceStatus status;
  status.current_state = p::service::kRunning;
  status.controls_accepted =
      p::service::kAcceptStop | (shutdown_stops_ ? p::service::kAcceptShutdown : 0);
  (void)p::set_service_status(handle_, status);
}

void ServiceStop::report_stopped(std::uint32_t win32_exit_code,
                                 std::uint32_t service_specific_exit_code) const {
  p::ServiceStatus status;
  status.current_state = p::service::kStopped;
  status.win32_exit_code = win32_exit_code;
  status.service_specific_exit_code = service_specific_exit_code;
  (void)p::set_service_status(handle_, status);
}

bool ServiceStop::asked() const {
  std::lock_guard lock(state_->mutex);
  return state_->stop;
}

void ServiceStop::wait() const {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] { return state_->stop; });
}

void run_until_stopped(std::string_view service, ServiceStopOptions options) {
  auto stop = ServiceStop::take(service, std::move(options));
  if (!stop) return;
  stop->report_running();
  stop->wait();
  stop->report_stopped();
}

}  // namespace quorvan::testing
