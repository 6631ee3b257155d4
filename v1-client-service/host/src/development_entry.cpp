// The first-generation development entry: the console run, or the service "QuorvanV1DevRoute".
#include "development_entry.hpp"

#include <algorithm>
#include <iostream>
#include <memory>

#include "base/runtime.hpp"
#include "platform/model/service_control.hpp"
#include "service_main.hpp"
#include "v1_client_service/v1_development_runs.hpp"

namespace quorvan::v1_client_service {

namespace {

namespace svc = platform::service;

void development_service_main(std::vector<std::string>) {
  auto shutdown = std::make_shared<V1StopMessage>();
  auto handle = platform::register_service_ctrl_handler_ex(
      kDevelopmentServiceName,
      [shutdown](std::uint32_t control, std::uint32_t, std::span<const std::uint8_t>)
          -> std::uint32_t {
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
  if (!handle.ok()) {
    std::cerr << kDevelopmentServiceStopped
              << win32_failure(handle.error()).context("IO error in winapi call").display() << '\n';
    return;
  }
  const platform::ServiceStatusHandle status_handle = handle.value();
  const V1StatusReport report = [status_handle](std::uint32_t state, std::uint32_t controls,
                                                std::uint32_t exit_code,
                                                std::chrono::nanoseconds wait_hint) {
    ServiceExitCode code;
    code.win32 = exit_code;
    return report_service_status(status_handle, state, controls, code, 0, wait_hint);
  };
  std::unique_ptr<base::Runtime> runtime;
  const V1ServiceBody body = [&runtime, shutdown]() -> base::Result<void, ServiceError> {
    auto built = base::Runtime::build(0, kV1RouteLanes);
    if (!built.ok()) return base::fail(ServiceError::message(built.error().message));
    runtime = std::move(built).value();
    return run_v1_dev_service(*runtime, shutdown);
  };
  const V1RuntimeRelease release = [&runtime] {
    if (runtime) runtime->shut_down(std::chrono::seconds(1));
    runtime.reset();
  };
  if (auto failure = run_v1_service_main_steps(report, body, release)) {
    std::cerr << kDevelopmentServiceStopped << *failure << '\n';
  }
}

}  // namespace

std::optional<std::string> run_v1_service_main_steps(const V1StatusReport& report,
                                                     const V1ServiceBody& body,
                                                     const V1RuntimeRelease& release) {
  constexpr std::uint32_t kAccepts = svc::kAcceptStop | svc::kAcceptShutdown;
  if (auto running = report(svc::kRunning, kAccepts, 0, std::chrono::nanoseconds(0));
      !running.ok()) {
    return running.error().display();
  }
  auto ran = body();
  // A failed report ends the sequence there; it is then the failure told.
  if (auto stopping = report(svc::kStopPending, 0, 0, std::chrono::seconds(20)); !stopping.ok()) {
    release();
    return stopping.error().display();
  }
  release();
  if (auto stopped = report(svc::kStopped, 0, ran.ok() ? 0 : 1, std::chrono::nanoseconds(0));
      !stopped.ok()) {
    return stopped.error().display();
  }
  if (!ran.ok()) return ran.error().display();
  return std::nullopt;
}

base::Result<void, ServiceError> run_v1_development_entry(std::span<const std::string> arguments) {
  if (std::find(arguments.begin(), arguments.end(), "--console") != arguments.end()) {
    auto runtime = base::Runtime::build(0, kV1RouteLanes);
    if (!runtime.ok()) return base::fail(ServiceError::message(runtime.error().message));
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
