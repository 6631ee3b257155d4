#pragma once

// The route service's side of the host port: what its scopes ask of the account sessions the
// host opened and refreshes.

#include <memory>

#include "v1_client_service/host_port.hpp"

namespace quorvan::v1_client_service {

// It keeps no state of its own: the service hands the one port to every publication and lease.
std::shared_ptr<HostPort> route_service_host_port();

}  // namespace quorvan::v1_client_service
