#pragma once

// The product's API host this build talks to. The release build names none, so its account
// commands fail with kBackendUnconfigured. A demo build talks only to a backend on 127.0.0.1,
// whose port and the roots its certificate chains to its test installer left in a protected
// folder of the installation; never to any other host.

#include <string_view>

#include "backend_client/backend_client.hpp"
#include "base/result.hpp"

namespace quorvan::v1_client_service {

// Below ProgramData\Quorvan\Gen2: the folder, its port file (decimal) and its roots (PEM).
inline constexpr std::string_view kDemoBackendFolder = "DemoBackend";
inline constexpr std::string_view kDemoBackendPortFile = "port";
inline constexpr std::string_view kDemoBackendRootsFile = "roots.pem";

// kBackendUnconfigured in the release build; in a demo build the loopback endpoint, or why the
// installer's setting cannot be used.
base::Result<backend_client::Endpoint> installed_backend_endpoint();

}  // namespace quorvan::v1_client_service
