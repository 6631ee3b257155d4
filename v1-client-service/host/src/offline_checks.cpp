#include "offline_checks.hpp"

namespace quorvan::v1_client_service {

namespace {

base::Result<void, ServiceError> passed_on(const base::Status& status) {
  if (!status.ok()) return base::fail(ServiceError::message(status.error().message));
  return {};
}

}  // namespace

base::Result<void, ServiceError> check_approved_configuration_file(
    const std::filesystem::path& file, const v1_data_plane::OfflineCheckContext& context) {
  return passed_on(v1_data_plane::check_approved_configuration_file(file, context));
}

base::Result<void, ServiceError> check_public_release_inputs(
    const std::filesystem::path& public_inputs, const v1_data_plane::OfflineCheckContext& context) {
  return passed_on(v1_data_plane::run_public_release_preflight(public_inputs, context));
}

base::Result<void, ServiceError> check_production_inputs(
    const std::filesystem::path& public_inputs, const std::filesystem::path& issued_identity,
    const v1_data_plane::OfflineCheckContext& context) {
  return passed_on(
      v1_data_plane::run_production_preflight(public_inputs, issued_identity, context));
}

}  // namespace quorvan::v1_client_service
