/*
 * Builds the list of loaded kernel modules from the service manager model: a kernel-driver service
 * whose state is start pending, running or stop pending counts as one loaded module, and the first
 * failed query ends the whole listing with its error.
 */
#include "platform/model/loaded_modules.hpp"

#include <filesystem>

#include "platform/files/machine_root.hpp"
#include "platform/model/service_manager.hpp"

namespace quorvan::platform {

base::Result<std::vector<LoadedModule>, Win32Error> query_loaded_kernel_modules() {
  if (auto code = injected_fault("NtQuerySystemInformation")) return base::fail(Win32Error{*code});
  auto client = ServiceManagerClient::open();
  if (!client.ok()) return base::fail(client.error());
  auto names = client->list_services();
  if (!names.ok()) return base::fail(names.error());
  std::vector<LoadedModule> modules;
  for (const auto& name : names.value()) {
    auto config = client->query_service_config(name);
    if (!config.ok()) return base::fail(config.error());
    // Sorted out before the status query, so a service of another type costs no second call.
    if (config->service_type != service::kKernelDriver) continue;
    auto status = client->query_service_status(name);
    if (!status.ok()) return base::fail(status.error());
    const auto state = status->status.current_state;
    if (state != service::kStartPending && state != service::kRunning &&
        state != service::kStopPending) {
      continue;
    }
    modules.push_back(
        {std::filesystem::path(config->binary_path).filename().string(), config->binary_path});
  }
  return modules;
}

}  // namespace quorvan::platform
