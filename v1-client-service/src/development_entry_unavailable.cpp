// The first-generation development entry; its service is not in this build yet.
#include <algorithm>
#include <iostream>

#include "platform/service_control.hpp"
#include "v1_client_service/development_entry.hpp"
#include "v1_client_service/service_main.hpp"

namespace quorvan::v1_client_service {

namespace {

constexpr const char* kUnavailable =
    "first-generation development service not available in this build";

// Registers a handler only to obtain the handle that the status report needs; the service never
// reports running and goes straight to stopped.
void development_service_main(std::vector<std::string>) {
  auto handle = platform::register_service_ctrl_handler_ex(
      kDevelopmentServiceName,
      [](std::uint32_t, std::uint32_t, std::span<const std::uint8_t>) -> std::uint32_t {
        return platform::win32::kCallNotImplemented;
      });
  std::cerr << kUnavailable << '\n';
  // The exit code tells the service manager that the call is not implemented, with no
  // service-specific code beside it. If registration failed, the message on standard error is the
  // only trace.
  if (handle.ok()) {
    (void)report_service_status(handle.value(), platform::service::kStopped, 0,
                                {platform::win32::kCallNotImplemented, std::nullopt}, 0,
                                std::chrono::nanoseconds(0));
  }
}

}  // namespace

// The console run fails at once with the message. Under the service manager the result covers the
// dispatching alone, so it is a success even though the service stopped with an error code.
base::Result<void, ServiceError> run_v1_development_entry(std::span<const std::string> arguments) {
  if (std::find(arguments.begin(), arguments.end(), "--console") != arguments.end()) {
    return base::fail(ServiceError::message(kUnavailable));
  }
  platform::ServiceTableEntry table[] = {{kDevelopmentServiceName, development_service_main}};
  auto dispatched = platform::start_service_ctrl_dispatcher(table);
  if (!dispatched.ok()) {
    return base::fail(win32_failure(dispatched.error()).context("IO error in winapi call"));
  }
  return {};
}

}  // namespace quorvan::v1_client_service
