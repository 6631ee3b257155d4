#pragma once

// The service main of QuorvanGen2RouteService and its control handler.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/model/service_control.hpp"
#include "v1_client_service/service_error.hpp"
#include "v1_client_service/scope_lane.hpp"
#include "v1_client_service/service_signals.hpp"

namespace quorvan::v1_client_service {

inline constexpr std::uint32_t kRunningControls =
    platform::service::kAcceptStop | platform::service::kAcceptPowerEvent |
    platform::service::kAcceptSessionChange | platform::service::kAcceptPreshutdown;

// Turns service-manager controls into the stop flag and system events. After the first stop,
// shutdown or pre-shutdown it releases both sending sides; later controls get the same answers
// but change nothing.
class ServiceControlHandler {
 public:
  ServiceControlHandler(StopFlag::Sender stop, SystemEventSender events);

  std::uint32_t handle_service_control(std::uint32_t control, std::uint32_t event_type,
                                       std::span<const std::uint8_t> event_data);

 private:
  // Owns the senders: the service manager calls the handler on its own thread and waits for
  // the answer, which the lane gives at once.
  ScopeLane lane_;
  std::optional<StopFlag::Sender> stop_;
  std::optional<SystemEventSender> events_;
};

// What a status report's exit code is: a Win32 code, or a service-specific code (reported as
// Win32 1066 with the code beside it).
struct ServiceExitCode {
  std::uint32_t win32 = 0;
  std::optional<std::uint32_t> service_specific;
};

// One status report; a wait hint that does not fit 32 bits of milliseconds is refused.
base::Result<void, ServiceError> report_service_status(const platform::ServiceStatusHandle& handle,
                                                       std::uint32_t state,
                                                       std::uint32_t controls_accepted,
                                                       ServiceExitCode exit_code,
                                                       std::uint32_t check_point,
                                                       std::chrono::nanoseconds wait_hint);

// An operating-system error of a failed Win32 call.
ServiceError win32_failure(const platform::Win32Error& error);

// The service main: called by the dispatcher with the start arguments.
void gen2_service_main(std::vector<std::string> arguments);

}  // namespace quorvan::v1_client_service
