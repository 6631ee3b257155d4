#pragma once

// The service manager model: service records under the machine root, owned by one daemon per root
// (service-manager), which starts each service as a child process with its start arguments and a
// dispatcher connection, delivers controls, records status reports and applies failure actions.
// This is the client side the command-line tool, tests and installers use.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/model/service_control.hpp"
#include "platform/win32_error.hpp"

namespace quorvan::platform {

namespace service {
// Failure action types.
inline constexpr std::uint32_t kActionNone = 0;
inline constexpr std::uint32_t kActionRestart = 1;
inline constexpr std::uint32_t kActionReboot = 2;
inline constexpr std::uint32_t kActionRunCommand = 3;

inline constexpr std::uint32_t kKernelDriver = 0x1;
inline constexpr std::uint32_t kErrorNormal = 1;
// Service SID types.
inline constexpr std::uint32_t kSidTypeNone = 0;
inline constexpr std::uint32_t kSidTypeUnrestricted = 1;
inline constexpr std::uint32_t kSidTypeRestricted = 3;
// What a service object carries when its creator sets nothing: owned by LocalSystem, full access
// for LocalSystem and Administrators.
inline constexpr std::string_view kDefaultServiceSecurity =
    "O:SYG:SYD:(A;;GA;;;SY)(A;;GA;;;BA)";
}  // namespace service

struct FailureAction {
  std::uint32_t type = service::kActionNone;
  std::uint32_t delay_ms = 0;

  friend bool operator==(const FailureAction&, const FailureAction&) = default;
};

// One service record.
struct ServiceConfig {
  std::string binary_path;  // a host path, or a Windows path ("C:\\...") of the machine root
  std::vector<std::string> arguments;  // passed on the process's command line
  std::uint32_t start_type = service::kDemandStart;
  std::string service_identity = "LocalSystem";
  std::uint32_t reset_period_s = 0;
  std::vector<FailureAction> failure_actions;
  // Failure actions also follow a STOPPED report with a non-zero exit code.
  bool failure_actions_on_non_crash_failures = false;
  // The rest of a registration as the installer sets and checks it; the daemon keeps it as given.
  std::uint32_t service_type = service::kWin32OwnProcess;
  std::uint32_t error_control = service::kErrorNormal;
  std::string load_order_group;
  std::uint32_t tag = 0;
  std::vector<std::string> dependencies;
  // The service object's security descriptor as SDDL text (see service_security.hpp).
  std::string security = std::string(service::kDefaultServiceSecurity);
  std::uint32_t sid_type = service::kSidTypeNone;
  std::vector<std::string> required_privileges;
  std::uint32_t preshutdown_timeout_ms = 0;  // 0: never set
  // One entry per start trigger (the trigger's subtype text); the installer only counts them.
  std::vector<std::string> triggers;
  std::string failure_command;
  std::string reboot_message;

  friend bool operator==(const ServiceConfig&, const ServiceConfig&) = default;
};

std::string write_service_config(const ServiceConfig& config);
base::Result<ServiceConfig> read_service_config(std::string_view json);

struct ServiceStatusProcess {
  ServiceStatus status;
  std::uint32_t process_id = 0;
};

// The result of a control: the handler's answer and the status after it.
struct ControlAnswer {
  std::uint32_t answer = 0;
  ServiceStatus status;
};

// Where the daemon listens for one machine root.
std::filesystem::path service_manager_socket(const std::filesystem::path& root);

// When set to the number of an inherited descriptor, the daemon writes one line "ready" there once
// it listens, and closes it, so a starter can wait for it without polling.
inline constexpr const char* kManagerReadyVariable = "QUORVAN_SERVICE_MANAGER_READY_FD";

// An open service handle as the daemon counts it: while one is held, a deleted service's record
// stays (marked for delete) after its process ends. Releasing it waits for the daemon's answer,
// so the record is gone, when it goes, by the time the release returns.
class ServiceHold {
 public:
  explicit ServiceHold(int fd) : fd_(fd) {}
  ServiceHold(const ServiceHold&) = delete;
  ServiceHold& operator=(const ServiceHold&) = delete;
  ~ServiceHold();

 private:
  int fd_;
};

class ServiceManagerClient {
 public:
  // Reaches the daemon of the current machine root; 1722 when none is listening.
  static base::Result<ServiceManagerClient, Win32Error> open();

  base::Result<void, Win32Error> create_service(std::string_view name, const ServiceConfig& config);
  base::Result<void, Win32Error> change_service_config(std::string_view name,
                                                       const ServiceConfig& config);
  base::Result<ServiceConfig, Win32Error> query_service_config(std::string_view name);
  // Starts the service and returns once its process connected its dispatcher.
  base::Result<void, Win32Error> start_service(std::string_view name,
                                               const std::vector<std::string>& arguments = {});
  // Sends stop, with the checks the service manager makes before a stop.
  base::Result<ControlAnswer, Win32Error> stop_service(std::string_view name);
  // Delivers any control code with its event type and data to the service's handler.
  base::Result<ControlAnswer, Win32Error> deliver_control(std::string_view name,
                                                          std::uint32_t control,
                                                          std::uint32_t event_type = 0,
                                                          std::vector<std::uint8_t> data = {});
  base::Result<ServiceStatusProcess, Win32Error> query_service_status(std::string_view name);
  // What happened to the service since the daemon started: status reports, controls and their
  // answers, process exits and failure actions, one line each.
  base::Result<std::vector<std::string>, Win32Error> service_history(std::string_view name);
  base::Result<void, Win32Error> delete_service(std::string_view name);
  // Holds the service open until the hold is released: 1060 for a name that is not registered.
  base::Result<std::shared_ptr<const ServiceHold>, Win32Error> hold_service(std::string_view name);
  // The names of every registered service, in name order.
  base::Result<std::vector<std::string>, Win32Error> list_services();

  // Waits until the service reaches `state`: the daemon answers once it does, with 1062
  // (ERROR_SERVICE_NOT_ACTIVE) once the service is stopped with no restart coming, or with 1460
  // when the budget runs out first.
  base::Result<ServiceStatusProcess, Win32Error> wait_for_state(std::string_view name,
                                                                std::uint32_t state,
                                                                std::chrono::milliseconds budget);

 private:
  explicit ServiceManagerClient(std::filesystem::path socket) : socket_(std::move(socket)) {}
  base::Result<std::vector<std::string>, Win32Error> call(std::vector<std::string> request);

  std::filesystem::path socket_;
};

// Notification masks of NotifyServiceStatusChangeW: one bit per state, stopped to paused.
namespace service_notify {
inline constexpr std::uint32_t kStopped = 0x1;
inline constexpr std::uint32_t kStartPending = 0x2;
inline constexpr std::uint32_t kStopPending = 0x4;
inline constexpr std::uint32_t kRunning = 0x8;
inline constexpr std::uint32_t kContinuePending = 0x10;
inline constexpr std::uint32_t kPausePending = 0x20;
inline constexpr std::uint32_t kPaused = 0x40;
inline constexpr std::uint32_t kDeletePending = 0x200;
}  // namespace service_notify

struct ServiceNotification {
  ServiceStatusProcess status;
  // Advances every time a process of the service starts or stops: one value names one instance.
  std::uint64_t instance = 0;
};

// NotifyServiceStatusChangeW for one service at a time, waited on by the calling thread.
class ServiceStatusNotifier {
 public:
  ServiceStatusNotifier() = default;
  ServiceStatusNotifier(const ServiceStatusNotifier&) = delete;
  ServiceStatusNotifier& operator=(const ServiceStatusNotifier&) = delete;

  // Blocks until the service is in a state of `mask`, or, when `seen_instance` is given, until
  // the instance it names is no longer the service's (answered at once when either holds
  // already). 1060 for a service that is not registered or is deleted meanwhile, 1722 when no
  // service manager serves the root, 995 once cancelled.
  base::Result<ServiceNotification, Win32Error> wait(std::string_view name, std::uint32_t mask,
                                                     std::optional<std::uint64_t> seen_instance);
  // From any thread: the wait under way and every later one end with 995.
  void cancel();

 private:
  std::mutex mutex_;
  int fd_ = -1;
  bool cancelled_ = false;
};

std::string_view service_state_name(std::uint32_t state);

// Runs the daemon for the current machine root until SIGTERM or SIGINT; returns the exit code.
int run_service_manager_daemon();

}  // namespace quorvan::platform
