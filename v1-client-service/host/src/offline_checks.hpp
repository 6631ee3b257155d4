#pragma once

// The offline checks of the service's protected inputs that the program entry runs from the
// command line. The approved-configuration module does the checking; these pass its result on
// unchanged as the entry's result.

#include <filesystem>

#include "base/result.hpp"
#include "v1_client_service/service_error.hpp"
#include "v1_data_plane/configuration/offline_checks.hpp"

namespace quorvan::v1_client_service {

// On success each writes its one result line to the context's output stream.
base::Result<void, ServiceError> check_approved_configuration_file(
    const std::filesystem::path& file, const v1_data_plane::OfflineCheckContext& context);
base::Result<void, ServiceError> check_public_release_inputs(
    const std::filesystem::path& public_inputs, const v1_data_plane::OfflineCheckContext& context);
base::Result<void, ServiceError> check_production_inputs(
    const std::filesystem::path& public_inputs, const std::filesystem::path& issued_identity,
    const v1_data_plane::OfflineCheckContext& context);

}  // namespace quorvan::v1_client_service
