// The first-generation development entry: the console run, or the service "QuorvanV1DevRoute".
#include "v1_client_service/development_entry.hpp"

#include <algorithm>
#include <iostream>
#include <memory>

#include "platform/service_control.hpp"
#include "v1_client_service/service_main.hpp"
#include "v1_client_service/service_runtime.hpp"
#include "v1_client_service/v1_development_runs.hpp"

namespace quorvan::v1_client_service {

namespace {

namespace svc = platform::service;

// Standard error is where a service run shows its error text, as the status sent to the service
// manager carries only numbers.
void report_end(const base::Result<void, ServiceError>& result) {
  if (result.ok()) {
    std::cerr << "V1 development service stopped\n";
  } else {
    std::cerr << "V1 development service failed: " << result.error().display() << '\n';
  }
}

// Called by the dispatcher once the service starts. The control handler only sends the stop
// message; the run loop ends on it, and the steps after the run then finish the service.
void development_service_main(std::vector<std::string>) {
  auto shutdown = std::make_shared<V1StopMessage>();
  auto handle = platform::register_service_ctrl_handler_ex(
      kDevelopmentServiceName,
      [shutdown](std::uint32_t control, std::uint32_t, std::span<const std::uint8_t>)
          -> std::uint32_t {
        // Interrogate succeeds without doing anything; controls that are not handled get the code
        // Windows expects for them.
        switch (control) {
          case svc::kControlStop:
          case svc::kControlShutdown:
            shutdown->send();
            return platform::win32::kSuccess;
          case svc::kControlInterrogate:
            return platform::win32::kSuccess;
          default:
            return platform::win32::kCallNotImplemented;
        }
      });
  // Without a handle no status can be reported, so there is nothing further to do.
  if (!handle.ok()) return;
  constexpr std::uint32_t kAccepts = svc::kAcceptStop | svc::kAcceptShutdown;
  (void)report_service_status(handle.value(), svc::kRunning, kAccepts, {}, 0,
                              std::chrono::nanoseconds(0));
  // Built after the running status has gone out, so the time this takes does not delay the report
  // to the service manager.
  auto runtime = ServiceRuntime::build();
  base::Result<void, ServiceError> result =
      runtime.ok() ? run_v1_dev_service(*runtime.value(), shutdown)
                   : base::Result<void, ServiceError>(base::fail(runtime.error()));
  // Shut down before the stopped status, because the process may end soon after that report.
  if (runtime.ok()) runtime.value()->shut_down(std::chrono::seconds(1));
  report_end(result);
  ServiceExitCode exit_code;
  // A failure is marked as service specific; after a success the default exit code stays.
  if (!result.ok()) exit_code.win32 = platform::win32::kServiceSpecificError;
  (void)report_service_status(handle.value(), svc::kStopped, 0, exit_code, 0,
                              std::chrono::nanoseconds(0));
}

}  // namespace

// With --console the caller gets the run's own result. Otherwise the dispatcher blocks until the
// service has stopped, and success means only that dispatching worked: a failed run shows in the
// service status and on standard error.
base::Result<void, ServiceError> run_v1_development_entry(std::span<const std::string> arguments) {
  if (std::find(arguments.begin(), arguments.end(), "--console") != arguments.end()) {
    auto runtime = ServiceRuntime::build();
    if (!runtime.ok()) return base::fail(runtime.error());
    auto result = run_v1_console_service(*runtime.value());
    runtime.value()->shut_down(std::chrono::seconds(1));
    return result;
  }
  platform::ServiceTableEntry table[] = {{kDevelopmentServiceName, development_service_main}};
  auto dispatched = platform::start_service_ctrl_dispatcher(table);
  if (!dispatched.ok()) {
    return base::fail(win32_failure(dispatched.error()).context("IO error in winapi call"));
  }
  return {};
}

}  // namespace quorvan::v1_client_service
