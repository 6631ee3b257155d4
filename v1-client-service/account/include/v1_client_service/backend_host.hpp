#pragma once

// The product's API host this build talks to: the installed services' one setting, read where
// the Install Resume service's credential enrollment reads it too.

#include "quorvan_enrollment/installed_backend.hpp"

namespace quorvan::v1_client_service {

using quorvan_enrollment::installed_backend_endpoint;
using quorvan_enrollment::kDemoBackendFolder;
using quorvan_enrollment::kDemoBackendPortFile;
using quorvan_enrollment::kDemoBackendRootsFile;

}  // namespace quorvan::v1_client_service
