#pragma once

// The calls a service program makes to the service manager: the control dispatcher, the control
// handler registration and status reports. They travel over the dispatcher connection the
// service manager hands the process it starts; a process started any other way (from a console)
// has none, and the dispatcher fails with Win32 error 1063.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/win32_error.hpp"

namespace quorvan::platform {

namespace service {
inline constexpr std::uint32_t kWin32OwnProcess = 0x10;

// Current states.
inline constexpr std::uint32_t kStopped = 1;
inline constexpr std::uint32_t kStartPending = 2;
inline constexpr std::uint32_t kStopPending = 3;
inline constexpr std::uint32_t kRunning = 4;
inline constexpr std::uint32_t kContinuePending = 5;
inline constexpr std::uint32_t kPausePending = 6;
inline constexpr std::uint32_t kPaused = 7;

// Controls accepted.
inline constexpr std::uint32_t kAcceptStop = 0x1;
inline constexpr std::uint32_t kAcceptPauseContinue = 0x2;
inline constexpr std::uint32_t kAcceptShutdown = 0x4;
inline constexpr std::uint32_t kAcceptPowerEvent = 0x40;
inline constexpr std::uint32_t kAcceptSessionChange = 0x80;
inline constexpr std::uint32_t kAcceptPreshutdown = 0x100;

// Control codes.
inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlPause = 2;
inline constexpr std::uint32_t kControlContinue = 3;
inline constexpr std::uint32_t kControlInterrogate = 4;
inline constexpr std::uint32_t kControlShutdown = 5;
inline constexpr std::uint32_t kControlParamChange = 6;
inline constexpr std::uint32_t kControlNetBindAdd = 7;
inline constexpr std::uint32_t kControlDeviceEvent = 11;
inline constexpr std::uint32_t kControlHardwareProfileChange = 12;
inline constexpr std::uint32_t kControlPowerEvent = 13;
inline constexpr std::uint32_t kControlSessionChange = 14;
inline constexpr std::uint32_t kControlPreshutdown = 15;
inline constexpr std::uint32_t kControlTimeChange = 16;
inline constexpr std::uint32_t kControlTriggerEvent = 32;

// Session change reasons (event type of a session change control).
inline constexpr std::uint32_t kWtsSessionLogon = 5;
inline constexpr std::uint32_t kWtsSessionLogoff = 6;
inline constexpr std::uint32_t kWtsSessionLock = 7;

// Power event types.
inline constexpr std::uint32_t kPbtApmSuspend = 4;
inline constexpr std::uint32_t kPbtApmResumeSuspend = 7;
inline constexpr std::uint32_t kPbtApmResumeAutomatic = 18;
inline constexpr std::uint32_t kPbtPowerSettingChange = 0x8013;

// Start types of a service record.
inline constexpr std::uint32_t kAutoStart = 2;
inline constexpr std::uint32_t kDemandStart = 3;
inline constexpr std::uint32_t kDisabled = 4;
}  // namespace service

struct ServiceStatus {
  std::uint32_t service_type = service::kWin32OwnProcess;
  std::uint32_t current_state = service::kStopped;
  std::uint32_t controls_accepted = 0;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t service_specific_exit_code = 0;
  std::uint32_t check_point = 0;
  std::uint32_t wait_hint = 0;  // milliseconds

  friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

// The notification record of a session change control: its size (8) and the session id, both
// 32-bit little-endian.
struct SessionNotification {
  std::uint32_t size = 8;
  std::uint32_t session_id = 0;
};
std::vector<std::uint8_t> encode_session_notification(std::uint32_t session_id);
std::optional<SessionNotification> read_session_notification(std::span<const std::uint8_t> data);

// A service main gets the start arguments: the service name, then what the starter passed.
using ServiceMainFunction = std::function<void(std::vector<std::string> arguments)>;

struct ServiceTableEntry {
  std::string service_name;
  ServiceMainFunction service_main;
};

// Connects to the service manager and serves controls until every service of the table has
// stopped. Fails with 1063 when the process has no dispatcher connection and 1056 when called
// twice.
base::Result<void, Win32Error> start_service_ctrl_dispatcher(
    std::span<const ServiceTableEntry> table);

// A control handler answers a Win32 result code; it runs on the dispatcher thread.
using HandlerFunction = std::function<std::uint32_t(std::uint32_t control, std::uint32_t event_type,
                                                    std::span<const std::uint8_t> event_data)>;

class DispatchSession;

struct ServiceStatusHandle {
  std::shared_ptr<DispatchSession> session;

  explicit operator bool() const { return session != nullptr; }
};

base::Result<ServiceStatusHandle, Win32Error> register_service_ctrl_handler_ex(
    std::string_view service_name, HandlerFunction handler);

base::Result<void, Win32Error> set_service_status(const ServiceStatusHandle& handle,
                                                  const ServiceStatus& status);

// The environment variable through which the service manager passes the connection's descriptor.
inline constexpr const char* kDispatcherVariable = "QUORVAN_SERVICE_DISPATCHER_FD";

}  // namespace quorvan::platform
