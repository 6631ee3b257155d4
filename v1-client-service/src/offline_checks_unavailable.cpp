// Stands in for the approved-configuration module's checks until that module is in this build.
#include "v1_client_service/offline_checks.hpp"

namespace quorvan::v1_client_service {

namespace {

base::Result<void, ServiceError> unavailable(const char* check) {
  return base::fail(ServiceError::of(TextError(std::string(check) + " not available in this build"))
                        .context("offline check not available in this build"));
}

}  // namespace

base::Result<void, ServiceError> check_approved_configuration_file(const std::filesystem::path&,
                                                                   std::ostream&) {
  return unavailable("approved configuration check");
}

base::Result<void, ServiceError> check_public_release_inputs(const std::filesystem::path&,
                                                             std::ostream&) {
  return unavailable("public release input check");
}

base::Result<void, ServiceError> check_production_inputs(const std::filesystem::path&,
                                                         const std::filesystem::path&,
                                                         std::ostream&) {
  return unavailable("production input check");
}

}  // namespace quorvan::v1_client_service
