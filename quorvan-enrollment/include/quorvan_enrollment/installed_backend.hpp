#pragma once

// The product's API host the installed services of this build talk to: the route service's
// account sessions and the Install Resume service's credential enrollment. The release build
// names none here, so its callers fail with kBackendUnconfigured (or, where they have one, use
// their own). A demo build talks only to a backend on 127.0.0.1, whose port and the roots its
// certificate chains to its test installer left in a protected folder of the installation;
// never to any other host.

#include <string_view>

#include "backend_client/backend_client.hpp"
#include "base/result.hpp"

namespace quorvan::quorvan_enrollment {

// A service built without the product's API host.
inline constexpr std::string_view kBackendUnconfigured =
    "backend API host not configured in this build";

// Below ProgramData\Quorvan\Gen2: the folder, its port file (decimal) and its roots (PEM).
inline constexpr std::string_view kDemoBackendFolder = "DemoBackend";
inline constexpr std::string_view kDemoBackendPortFile = "port";
inline constexpr std::string_view kDemoBackendRootsFile = "roots.pem";

// Whether this build reads the installer's loopback backend setting.
bool installed_backend_configured();

// kBackendUnconfigured in the release build; in a demo build the loopback endpoint, or why the
// installer's setting cannot be used.
base::Result<backend_client::Endpoint> installed_backend_endpoint();

}  // namespace quorvan::quorvan_enrollment
