#include "quorvan_enrollment/public_operations.hpp"

#include <string>

namespace quorvan::quorvan_enrollment {

namespace {

// The operations whose steps are not built yet refuse with their reason; none reports success.
MigrationError absent(std::string_view what) {
  return MigrationError::contract_absent(std::string(what) + " not available in this build");
}

}  // namespace

OperationResult install_with_authorization_pipe(const std::filesystem::path&) {
  return base::fail(absent("install with the authorization pipe"));
}

OperationResult install_with_credentials(const std::filesystem::path&,
                                         std::optional<InstallAuthorization>) {
  return base::fail(absent("install with credentials"));
}

OperationResult resume_with_authorization_pipe(const std::filesystem::path&) {
  return base::fail(absent("resume with the authorization pipe"));
}

OperationResult resume_with_credentials(const std::filesystem::path&,
                                        std::optional<InstallAuthorization>) {
  return base::fail(absent("resume with credentials"));
}

OperationResult enroll_installation(const std::filesystem::path&, InstallAuthorization) {
  return base::fail(absent("installation enrollment"));
}

OperationResult verify_installed_in_place() {
  return base::fail(absent("install advance step"));
}

int run_preflight(const std::filesystem::path&, std::string_view, PublicInstallReport& report) {
  return report_operation_outcome(report, base::fail(absent("preflight")), nullptr);
}

int retire_earlier_command(const std::filesystem::path&, PublicInstallReport& report) {
  return report_operation_outcome(report, base::fail(absent("earlier-edition retirement")),
                                  nullptr);
}

base::Result<void, MigrationError> load_install_payload(const std::filesystem::path&) {
  return base::fail(absent("install payload loading"));
}

}  // namespace quorvan::quorvan_enrollment
