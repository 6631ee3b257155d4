// quorvan-driver-host: runs the driver against the modelled kernel and filtering engine and
// serves its device under the machine root (QUORVAN_MACHINE_ROOT).
//
//   quorvan-driver-host --route-sid SID --recovery-sid SID [--trusted-image KIND=PATH]...
//                       [--service-account UID=SID]... [--engine-store PATH]
//                       [--demo-loopback-routes] [--development-device]
//
// A trusted image is named by the file whose size and SHA-256 the table takes. "ready" is
// written on standard output once the device is served. --demo-loopback-routes (demo builds
// only) takes over loopback destinations too, for a road whose relays run on 127.0.0.1.
// --development-device loads the development mode's driver beside the product's and serves its
// device, for the development runs; the product's host serves only the product's device.
// Without --engine-store the persistent filtering objects live in the machine-wide engine's
// store, where the host's whole object set is shown while it runs. The driver reads the boot
// witness from the machine root's registry, where the installing program left it.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api_types/demo_loopback.hpp"
#include "driver/driver_host.hpp"
#include "platform/security/crypto.hpp"
#include "platform/files/file_io.hpp"
#include "platform/files/machine_root.hpp"

namespace {

using quorvan::driver::HostSettings;

int usage(const char* why) {
  std::fprintf(stderr, "quorvan-driver-host: %s\n", why);
  return 2;
}

std::optional<std::string> read_whole(const std::string& path) {
  auto bytes = quorvan::platform::read_file_prefix(path, 256ull << 20);
  if (!bytes) return std::nullopt;
  return std::move(bytes).value();
}

}  // namespace

int main(int argc, char** argv) {
  HostSettings settings;
  auto root = quorvan::platform::machine_root();
  if (!root) return usage("QUORVAN_MACHINE_ROOT must name an absolute directory");
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    if (option == "--demo-loopback-routes") {
      if (auto allowed = quorvan::api_types::allow_demo_loopback_routes(); !allowed) {
        return usage(allowed.error().message.c_str());
      }
      continue;
    }
    if (option == "--development-device") {
      settings.development_device = true;
      continue;
    }
    if (i + 1 >= argc) return usage("an option lacks its value");
    const std::string value = argv[++i];
    const auto equals = value.find('=');
    if (option == "--route-sid") {
      settings.driver.route_service_sid = value;
    } else if (option == "--recovery-sid") {
      settings.driver.recovery_service_sid = value;
    } else if (option == "--trusted-image" && equals != std::string::npos) {
      const auto bytes = read_whole(value.substr(equals + 1));
      if (!bytes) return usage("a trusted image cannot be read");
      quorvan::driver::DriverSettings::Image image;
      image.kind = static_cast<std::uint32_t>(std::strtoul(value.substr(0, equals).c_str(), nullptr, 10));
      image.size = bytes->size();
      image.digest = quorvan::platform::sha256(*bytes);
      settings.driver.trusted_images.push_back(image);
    } else if (option == "--service-account" && equals != std::string::npos) {
      const auto uid = static_cast<std::uint32_t>(std::strtoul(value.substr(0, equals).c_str(), nullptr, 10));
      settings.service_accounts[uid] = value.substr(equals + 1);
    } else if (option == "--engine-store") {
      settings.engine_store = value;
    } else {
      return usage("unknown option");
    }
  }
  if (settings.driver.route_service_sid.empty() || settings.driver.recovery_service_sid.empty()) {
    return usage("--route-sid and --recovery-sid are required");
  }
  if (!settings.engine_store.empty()) {
    std::error_code ignored;
    std::filesystem::create_directories(settings.engine_store.parent_path(), ignored);
  }
  auto host = quorvan::driver::DriverHost::start(std::move(settings));
  if (!host) {
    std::fprintf(stderr, "quorvan-driver-host: %s\n", host.error().message.c_str());
    return 1;
  }
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
  (*host)->serve();
}
