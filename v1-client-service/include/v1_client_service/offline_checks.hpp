#pragma once

// The offline checks of the service's protected inputs that the program entry runs from the
// command line. They belong to the approved-configuration module; until it is part of this build
// each fails with "offline check not available in this build".

#include <filesystem>
#include <ostream>

#include "base/result.hpp"
#include "v1_client_service/service_error.hpp"

namespace quorvan::v1_client_service {

// On success each writes its one result line to `out`.
base::Result<void, ServiceError> check_approved_configuration_file(
    const std::filesystem::path& file, std::ostream& out);
base::Result<void, ServiceError> check_public_release_inputs(
    const std::filesystem::path& public_inputs, std::ostream& out);
base::Result<void, ServiceError> check_production_inputs(
    const std::filesystem::path& public_inputs, const std::filesystem::path& issued_identity,
    std::ostream& out);

}  // namespace quorvan::v1_client_service
