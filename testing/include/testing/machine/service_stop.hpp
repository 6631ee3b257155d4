#pragma once

// The stop of a service the tests run under the service manager: its control handler takes the
// stop, and its service main reports running, waits for the stop, and reports stopped. Most of
// the tests' services only run until they are told to stop; `run_until_stopped` is all of such a
// service's main.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "platform/model/service_control.hpp"
#include "platform/win32_error.hpp"

namespace quorvan::testing {

struct ServiceStopOptions {
  // A shutdown control stops the service as a stop does, and the running service accepts it.
  bool shutdown_stops = false;
  // The answer to a control other than the stop, or none to refuse it as not implemented.
  std::function<std::optional<std::uint32_t>(std::uint32_t control)> other_controls;
};

class ServiceStop {
 public:
  // Registers the control handler of `service`.
  static base::Result<ServiceStop, platform::Win32Error> take(std::string_view service,
                                                              ServiceStopOptions options = {});

  const platform::ServiceStatusHandle& handle() const { return handle_; }
  // Running, accepting the stop (and the shutdown where it stops the service).
  void report_running() const;
  // Stopped, accepting nothing, with the exit codes given.
  void report_stopped(std::uint32_t win32_exit_code = 0,
                      std::uint32_t service_specific_exit_code = 0) const;
  // Whether a stop has come.
  bool asked() const;
  // Until a stop has come.
  void wait() const;

 private:
  struct State;
  ServiceStop(std::shared_ptr<State> state, platform::ServiceStatusHandle handle, bool shutdown)
      : state_(std::move(state)), handle_(std::move(handle)), shutdown_stops_(shutdown) {}
  std::shared_ptr<State> state_;
  platform::ServiceStatusHandle handle_;
  bool shutdown_stops_ = false;
};

// A service's main that reports running, waits until it is told to stop, and reports stopped;
// nothing when its handler could not be registered.
void run_until_stopped(std::string_view service, ServiceStopOptions options = {});

}  // namespace quorvan::testing
