#include "client_core/service/service_states.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "api_types/pipe/gen2_pipe.hpp"
#include "platform/clock.hpp"
#include "platform/model/service_api.hpp"
#include "platform/model/service_security.hpp"
#include "quorvan_migration/store/updates_files.hpp"
#include "quorvan_update/update_status.hpp"
#include "quorvan_update/updates_folder.hpp"

namespace quorvan::client_core {

namespace {

namespace svc = platform::service;
namespace rights = platform::service_rights;
using platform::ServiceApi;

constexpr auto kUpdaterStartWindow = std::chrono::milliseconds(600'000);

std::string hex8(std::uint32_t value) {
  char text[9];
  std::snprintf(text, sizeof text, "%08X", value);
  return text;
}

}  // namespace

std::string format_service_exit_text(std::uint32_t win32_exit_code,
                                     std::uint32_t service_specific_exit_code) {
  if (win32_exit_code == platform::win32::kServiceSpecificError) {
    return "Win32 1066, service-specific 0x" + hex8(service_specific_exit_code) + " (" +
           std::to_string(service_specific_exit_code) + ")";
  }
  return "Win32 " + std::to_string(win32_exit_code) + " (0x" + hex8(win32_exit_code) + ")";
}

ServiceState query_service_state(std::string_view service_name) {
  auto manager = ServiceApi::open_sc_manager(rights::kManagerConnect);
  if (!manager) return {};
  auto service = ServiceApi::open_service(*manager, service_name, rights::kQueryStatus);
  if (!service) {
    if (service.error().code == platform::win32::kServiceDoesNotExist) {
      return {ServiceStateCode::not_installed, {}};
    }
    return {};
  }
  auto status = ServiceApi::query_status(*service);
  if (!status) return {};
  const auto& s = status->status;
  switch (s.current_state) {
    case svc::kStopped:
      return {ServiceStateCode::stopped,
              format_service_exit_text(s.win32_exit_code, s.service_specific_exit_code)};
    case svc::kStartPending:
      return {ServiceStateCode::start_pending, {}};
    case svc::kStopPending:
      return {ServiceStateCode::stop_pending, {}};
    case svc::kRunning:
      return {ServiceStateCode::running, {}};
    default:
      return {};
  }
}

ServiceState route_service_state() { return query_service_state(api_types::kRouteServiceName); }

std::uint8_t route_service_state_code() {
  return static_cast<std::uint8_t>(route_service_state().code);
}

base::Result<bool, platform::IoError> is_install_resume_active() {
  auto manager = ServiceApi::open_sc_manager(rights::kManagerConnect);
  if (!manager) return base::fail(platform::IoError::windows(manager.error().code));
  auto service = ServiceApi::open_service(*manager, kInstallResumeServiceName, rights::kQueryStatus);
  if (!service) {
    if (service.error().code == platform::win32::kServiceDoesNotExist) return false;
    return base::fail(platform::IoError::windows(service.error().code));
  }
  auto status = ServiceApi::query_status(*service);
  if (!status) return base::fail(platform::IoError::windows(status.error().code));
  const auto state = status->status.current_state;
  return state == svc::kStartPending || state == svc::kRunning;
}

bool is_install_resume_service_active() { return is_install_resume_active().value_or(false); }

ProductServicesObservation observe_product_services() {
  ProductServicesObservation seen;
  seen.resume_running = is_install_resume_service_active();
  auto route = route_service_state();
  if (route.code == ServiceStateCode::stopped) seen.route_stop_detail = std::move(route.exit_text);
  return seen;
}

bool is_updater_service_starting(std::optional<std::chrono::milliseconds> uptime) {
  auto manager = ServiceApi::open_sc_manager(rights::kManagerConnect);
  if (!manager) return false;
  auto service = ServiceApi::open_service(*manager, kUpdaterServiceName,
                                          rights::kQueryStatus | rights::kQueryConfig);
  if (!service) return false;
  auto status = ServiceApi::query_status(*service);
  if (!status) return false;
  const auto state = status->status.current_state;
  if (state == svc::kStartPending) return true;
  if (state != svc::kStopped) return false;
  if (!uptime) {
    const auto since_boot = platform::interrupt_time_ms();
    if (!since_boot) return false;
    uptime = std::chrono::milliseconds(*since_boot);
  }
  // A stopped updater set to start automatically is still on its way up early after boot.
  if (*uptime >= kUpdaterStartWindow) return false;
  auto config = ServiceApi::query_config(*service);
  return config && config->start_type == svc::kAutoStart;
}

base::Result<void, UpdaterRequestError> send_updater_control(std::uint32_t code) {
  auto manager = ServiceApi::open_sc_manager(rights::kManagerConnect);
  if (!manager) {
    auto cause = platform::IoError::windows(manager.error().code);
    return base::fail(UpdaterRequestError{cause.display(), cause});
  }
  auto service = ServiceApi::open_service(*manager, kUpdaterServiceName, rights::kUserDefinedControl);
  if (!service) {
    return base::fail(UpdaterRequestError{"the Quorvan updater service is not installed",
                                          platform::IoError::windows(service.error().code)});
  }
  if (code < 128 || code > 255) {
    return base::fail(UpdaterRequestError{"invalid updater control code", std::nullopt});
  }
  auto sent = ServiceApi::control(*service, code);
  if (!sent) {
    return base::fail(UpdaterRequestError{"the Quorvan updater service is not running",
                                          platform::IoError::windows(sent.error().code)});
  }
  return {};
}

base::Result<UpdaterStatusRead, platform::IoError> read_status_file(
    const std::filesystem::path& updates) {
  const auto path = updates / migration::kUpdateStatusFile;
  auto status = quorvan_update::read_status(updates);
  // The file's age and, when it cannot be read, whether it is there at all.
  struct stat info {};
  const bool described = ::stat(path.c_str(), &info) == 0;
  const int stat_errno = errno;
  if (!status) {
    if (!described) return base::fail(platform::IoError::from_errno(stat_errno));
    return base::fail(platform::IoError{platform::IoErrorKind::invalid_data,
                                        status.error().message, std::nullopt});
  }
  std::optional<std::chrono::seconds> age;
  if (described) {
    const auto written = std::chrono::system_clock::from_time_t(info.st_mtim.tv_sec);
    const auto since = std::chrono::system_clock::now() - written;
    age = std::chrono::duration_cast<std::chrono::seconds>(
        since < std::chrono::system_clock::duration::zero() ? std::chrono::system_clock::duration::zero()
                                                           : since);
  }
  return UpdaterStatusRead{std::move(status).value(), age};
}

base::Result<UpdaterStatusRead, UpdaterRequestError> read_updater_status() {
  auto updates = quorvan_update::updates_dir();
  if (!updates) return base::fail(UpdaterRequestError{updates.error().message, std::nullopt});
  auto read = read_status_file(*updates);
  if (!read) {
    return base::fail(
        UpdaterRequestError{"the Quorvan updater has not reported yet", std::move(read).error()});
  }
  return std::move(read).value();
}

}  // namespace quorvan::client_core
