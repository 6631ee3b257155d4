#pragma once

// The product services as the client reports them, and the updater service's controls and status
// file. Every call opens and closes its own service manager handles and blocks; the client's
// tasks run them on the pool for blocking work.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/io_error.hpp"
#include "quorvan_update/update_status.hpp"
#include "quorvan_update/updater_controls.hpp"

namespace quorvan::client_core {

inline constexpr std::string_view kInstallResumeServiceName = "QuorvanInstallResume";
using quorvan_update::kUpdaterServiceName;

// The updater's user-defined controls as the client names them: check for an update, start the
// waiting update, and the routing view's request to recover the Gen2 route service.
inline constexpr std::uint32_t kUpdaterCheckControl = quorvan_update::kCheckNowControl;
inline constexpr std::uint32_t kUpdaterStartControl = quorvan_update::kApplyRequestedControl;
inline constexpr std::uint32_t kUpdaterRoutingViewControl = quorvan_update::kRouteRecoveryControl;

enum class ServiceStateCode : std::uint8_t {
  not_installed = 0,
  stopped = 1,
  start_pending = 2,
  stop_pending = 3,
  running = 4,
  unknown = 5,
};

struct ServiceState {
  ServiceStateCode code = ServiceStateCode::unknown;
  std::string exit_text;  // a stopped service's exit codes
};

// "Win32 1066, service-specific 0x00000003 (3)" for a service-specific exit, else
// "Win32 0 (0x00000000)".
std::string format_service_exit_text(std::uint32_t win32_exit_code,
                                     std::uint32_t service_specific_exit_code);

// Never fails: a service manager or service that cannot be reached or queried is unknown, and so
// are the states continue pending, pause pending and paused.
ServiceState query_service_state(std::string_view service_name);
ServiceState route_service_state();
std::uint8_t route_service_state_code();
// The Install Resume service runs or is starting; a failed query counts as not active.
bool is_install_resume_service_active();
// The Install Resume service runs or is starting: false when it is not installed or in any
// other state, the service manager's error when it cannot be asked.
base::Result<bool, platform::IoError> is_install_resume_active();
// One look at the two services the routing view follows: the Install Resume service running or
// starting, and the route service's exit codes while it is stopped. Install Resume is asked
// first; a query that fails counts as not running and no stop.
struct ProductServicesObservation {
  bool resume_running = false;
  std::optional<std::string> route_stop_detail;
};
ProductServicesObservation observe_product_services();
// The updater is starting: start pending, or stopped with automatic start while the machine has
// been up for less than 10 minutes. Without `uptime`, the machine's.
bool is_updater_service_starting(std::optional<std::chrono::milliseconds> uptime = std::nullopt);

// A failed updater request: its text and, where a lower call failed, that failure.
struct UpdaterRequestError {
  std::string text;
  std::optional<platform::IoError> cause;
  std::string display() const { return text; }
};

// "the Quorvan updater service is not installed" (the service cannot be opened for its
// controls), "the Quorvan updater service is not running" (the control was refused), or
// "invalid updater control code" for a code outside 128 to 255.
base::Result<void, UpdaterRequestError> send_updater_control(std::uint32_t code);

// The updater's status record ("status.json" of the Updates folder), as the updater writes it.
using UpdaterStatus = quorvan_update::Status;

struct UpdaterStatusRead {
  UpdaterStatus status;
  std::optional<std::chrono::seconds> age;  // since the file was last written
};

// "status.json" of the folder: at most 16,384 bytes ("updater status too large"), one Status
// record, with the file's age.
base::Result<UpdaterStatusRead, platform::IoError> read_status_file(
    const std::filesystem::path& updates);
// The status as the updater last wrote it; any failure is "the Quorvan updater has not reported
// yet" with the failure as its cause, except the locator's own.
base::Result<UpdaterStatusRead, UpdaterRequestError> read_updater_status();

}  // namespace quorvan::client_core
