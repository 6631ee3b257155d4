#pragma once

// The installer engine's operations that act on the machine: install, resume, verify, enroll,
// preflight and the retirement of earlier editions. Each returns the journal phase it reached
// or the error that ended it.

#include <filesystem>
#include <optional>

#include "quorvan_enrollment/install_authorization.hpp"
#include "quorvan_enrollment/public_install_report.hpp"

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
// Re-verifies the committed installation in place.
OperationResult verify_installed_in_place();

// Preflight and retirement fill the report themselves and return the exit code.
int run_preflight(const std::filesystem::path& payload, std::string_view mode,
                  PublicInstallReport& report);
int retire_earlier_command(const std::filesystem::path& payload, PublicInstallReport& report);

}  // namespace quorvan::quorvan_enrollment
