#pragma once

// The installer engine's operations that act on the machine: install, resume, verify, enroll,
// preflight and the retirement of earlier editions. Each returns the journal phase it reached
// or the error that ended it.

#include <filesystem>
#include <cstdint>
#include <optional>
#include <string_view>

#include "quorvan_enrollment/enrollment/install_authorization.hpp"
#include "quorvan_enrollment/installer/public_install_report.hpp"
#include "quorvan_migration/plan/earlier_classification.hpp"
#include "quorvan_migration/plan/install_plan.hpp"

namespace quorvan::quorvan_enrollment {

OperationResult install_with_authorization_pipe(const std::filesystem::path& payload);
// `credential` is the record read from standard input, or none for credentials the machine holds.
OperationResult install_with_credentials(const std::filesystem::path& payload,
                                         std::optional<InstallAuthorization> credential);
OperationResult resume_with_authorization_pipe(const std::filesystem::path& payload);
OperationResult resume_with_credentials(const std::filesystem::path& payload,
                                        std::optional<InstallAuthorization> credential);
OperationResult enroll_installation(const std::filesystem::path& payload,
                                    InstallAuthorization credential);
// The installer's own continuation of a bound install: the context opened with the payload and
// the credential, the store driven under the build's expected digest; the phase reached.
OperationResult run_installer_continuation(migration::BoundInstall bound,
                                           const std::filesystem::path& payload,
                                           std::optional<InstallAuthorization> credential);
// Re-verifies the committed installation in place.
OperationResult verify_installed_in_place();

// Whether the machine can take the install, changing nothing: passes, or UnsupportedOrigin with
// the replace class written (0 nothing this build can replace, 1 an incomplete install to
// replace, 2 an upgradable release, 3 one whose upgrade needs a restart first, 4 one whose
// upgrade is under way), or the error of the check that refused.
base::Result<void, MigrationError> run_preflight(const std::filesystem::path& payload,
                                                 std::string_view mode,
                                                 std::uint8_t& replace_class);
// No earlier edition and no product service on the machine: UnsupportedOrigin when an earlier
// edition is there, else the error of the step that failed.
base::Result<void, MigrationError> require_fresh_machine();
// A fresh snapshot judged; none when it could not be taken.
std::optional<migration::EarlierVerdict> assess_earlier_artefacts();

// Preflight and retirement fill the report themselves and return the exit code.
int preflight_command(const std::filesystem::path& payload, std::string_view mode,
                      PublicInstallReport& report);
int retire_earlier_command(const std::filesystem::path& payload, PublicInstallReport& report);

}  // namespace quorvan::quorvan_enrollment
