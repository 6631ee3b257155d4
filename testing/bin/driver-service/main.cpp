// The driver image of the install road's release: the service manager starts a kernel driver
// service from its image, so this program, started as "QuorvanWfpV1Gen2", loads the driver into
// the driver host (as `quorvan-driver-host` does) and reports running once the device is served.
// The driver starts only with the boot witness the installing program left, which is why the
// host comes up at the driver service's start and not before the install.
//
// The driver trusts the route service and recovery images installed in the Gen2 Boundary folder
// (read at start, so the release's own programs); each process gets the token it holds, so the
// route service and the recovery tool's service are told apart by their own SIDs (run by an
// account other than the superuser, whose manager gives services no SID, this account's
// processes get the route service's token, as the road's driver host gives them). A stop or
// shutdown control reports stopped, and the process ends, the driver with it, as an unload.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "driver/driver_host.hpp"
#include "platform/security/caller_identity.hpp"
#include "platform/security/crypto.hpp"
#include "platform/files/file_io.hpp"
#include "platform/processes/process_identity.hpp"
#include "platform/model/service_control.hpp"
#include "quorvan_migration/operations/service_install.hpp"
#include "testing/machine/service_stop.hpp"
#include "v1_gen2_control/request_pipe.hpp"

namespace {

namespace p = quorvan::platform;
namespace m = quorvan::migration;
namespace d = quorvan::driver;

// The table of trusted images: kind 1 the route service, kind 2 the recovery tool.
quorvan::base::Result<d::HostSettings> installed_settings() {
  d::HostSettings settings;
  settings.driver.route_service_sid = quorvan::v1_gen2_control::route_service_sid_text();
  settings.driver.recovery_service_sid =
      p::sid_to_string(p::service_sid(m::kRecoveryServiceName));
  auto boundary = m::gen2_boundary_dir();
  if (!boundary) return quorvan::base::fail("the Gen2 Boundary folder is not known");
  const std::pair<std::uint32_t, const char*> images[] = {{1, "QuorvanGen2RouteService.exe"},
                                                          {2, "QuorvanRecovery.exe"}};
  for (const auto& [kind, name] : images) {
    auto bytes = p::read_file_prefix(boundary.value() / name, 256ull << 20);
    if (!bytes) return quorvan::base::fail(std::string("the installed ") + name + " cannot be read");
    d::DriverSettings::Image image;
    image.kind = kind;
    image.size = bytes->size();
    image.digest = p::sha256(*bytes);
    settings.driver.trusted_images.push_back(image);
  }
  // A superuser's manager starts each service with its own SID, which the driver then reads from
  // the process; anyone else's starts them without, so this account's processes are given the
  // route service's.
  if (::geteuid() == 0) {
    settings.tokens_from_processes = true;
  } else {
    settings.service_accounts[::getuid()] = settings.driver.route_service_sid;
  }
  return settings;
}

// The driver, loaded while the service runs: its devices are served on a thread of their own
// (the host's loop never returns), which ends with the process once the service has stopped.
struct LoadedDriver {
  std::unique_ptr<d::DriverHost> host;
  std::optional<std::thread> devices;
};

void serve_driver(LoadedDriver& loaded) {
  quorvan::testing::ServiceStopOptions options;
  options.shutdown_stops = true;
  options.other_controls = [](std::uint32_t control) -> std::optional<std::uint32_t> {
    if (control == p::service::kControlInterrogate) return p::win32::kSuccess;
    return std::nullopt;
  };
  auto stop = quorvan::testing::ServiceStop::take(m::kDriverServiceName, std::move(options));
  if (!stop) return;
  p::ServiceStatus starting;
  starting.current_state = p::service::kStartPending;
  (void)p::set_service_status(stop->handle(), starting);
  auto settings = installed_settings();
  if (!settings) {
    std::fprintf(stderr, "driver-service: %s\n", settings.error().message.c_str());
    stop->report_stopped(p::win32::kServiceSpecificError, 1);
    return;
  }
  auto host = d::DriverHost::start(std::move(settings).value());
  if (!host) {
    std::fprintf(stderr, "driver-service: %s\n", host.error().message.c_str());
    stop->report_stopped(p::win32::kServiceSpecificError, 2);
    return;
  }
  loaded.host = std::move(host).value();
  loaded.devices.emplace([&loaded] { loaded.host->serve(); });
  stop->report_running();
  stop->wait();
  stop->report_stopped();
}

}  // namespace

int main() {
  LoadedDriver loaded;
  std::vector<p::ServiceTableEntry> table;
  table.push_back({std::string(m::kDriverServiceName),
                   [&loaded](std::vector<std::string>) { serve_driver(loaded); }});
  auto served = p::start_service_ctrl_dispatcher(table);
  // The device and the driver's state end with the process, as an unload ends them.
  std::_Exit(served.ok() ? 0 : 1);
}
