// A service program for tests: serves the product's service names, reports running at once and
// stops when it is told to. Tests install it under the program names the registrations carry.
// While the machine root holds "test-service.stop-at-once" it reports stopped as soon as it
// started, as a service that fails at once would.
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/service_control.hpp"

namespace {

namespace p = quorvan::platform;

void serve(const std::string& name) {
  std::mutex mutex;
  std::condition_variable stopped;
  bool stop = false;
  auto handle = p::register_service_ctrl_handler_ex(
      name, [&](std::uint32_t control, std::uint32_t, std::span<const std::uint8_t>) {
        if (control != p::service::kControlStop) return p::win32::kCallNotImplemented;
        std::lock_guard lock(mutex);
        stop = true;
        stopped.notify_all();
        return p::win32::kSuccess;
      });
  if (!handle) return;
  p::ServiceStatus status;
  const char* root = std::getenv("QUORVAN_MACHINE_ROOT");
  std::error_code ec;
  if (root != nullptr &&
      std::filesystem::exists(std::filesystem::path(root) / "test-service.stop-at-once", ec)) {
    status.current_state = p::service::kStopped;
    status.win32_exit_code = p::win32::kServiceSpecificError;
    status.service_specific_exit_code = 1;
    (void)p::set_service_status(*handle, status);
    return;
  }
  status.current_state = p::service::kRunning;
  status.controls_accepted = p::service::kAcceptStop;
  (void)p::set_service_status(*handle, status);
  {
    std::unique_lock lock(mutex);
    stopped.wait(lock, [&] { return stop; });
  }
  status.current_state = p::service::kStopped;
  status.controls_accepted = 0;
  (void)p::set_service_status(*handle, status);
}

}  // namespace

int main() {
  std::vector<p::ServiceTableEntry> table;
  for (const char* name : {"QuorvanGen2RouteService", "QuorvanProtectionRecovery", "QuorvanUpdate",
                           "QuorvanWfpV1Gen2"}) {
    table.push_back({name, [name](std::vector<std::string>) { serve(name); }});
  }
  auto served = p::start_service_ctrl_dispatcher(table);
  return served.ok() ? 0 : 1;
}
