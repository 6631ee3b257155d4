#pragma once

// The driver store model: installing a driver package stages its files in a package folder under
// <Windows>\System32\DriverStore\FileRepository, publishes its INF as oem<N>.inf under
// <Windows>\INF and registers the kernel driver service the INF names (here: the INF's base
// name, started on demand). <Windows> is the machine root's "Windows" folder. Each call can be
// made to fail through the root's fault points under its Windows name; "DiInstallDriverW.restart"
// holding 1 makes an installation report that a restart is needed.

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/result.hpp"
#include "platform/win32_error.hpp"

namespace quorvan::platform {

struct DriverInstallOutcome {
  bool success = false;
  std::uint32_t error = 0;  // the last error after a failed call, else 0
  bool restart = false;
};

// DiInstallDriverW with no parent window and flags 0.
DriverInstallOutcome di_install_driver(const std::filesystem::path& inf_path);

// DiUninstallDriverW for a published INF name: removes the package folder, the published INF
// and the service registration; "DiUninstallDriverW.restart" holding 1 makes it report that a
// restart is needed and leaves the package in the store and published until an uninstall
// without it.
DriverInstallOutcome di_uninstall_driver(std::string_view published_inf);

// SetupGetInfPublishedNameW for an INF inside the driver store: the published file's full path.
base::Result<std::string, Win32Error> setup_get_inf_published_name(
    const std::filesystem::path& driver_store_inf);
// SetupGetInfDriverStoreLocationW for a published INF path: the INF inside the driver store;
// 2 once that INF is no longer there.
base::Result<std::string, Win32Error> setup_get_inf_driver_store_location(
    const std::filesystem::path& published_inf);

// <Windows> of the machine root and the driver store's package root under it.
base::Result<std::filesystem::path, Win32Error> windows_folder();
base::Result<std::filesystem::path, Win32Error> driver_store_root();

}  // namespace quorvan::platform
