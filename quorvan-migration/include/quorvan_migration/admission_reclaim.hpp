#pragma once

// What an earlier admission reclaim may have left behind: the temporary service
// "QuorvanAdmissionReclaim" that runs a staged copy of the recovery tool, and its working folder
// "AdmissionReclaim" in the store folder with its three files. A removal clears a stopped
// leftover and refuses a running or foreign one before it goes on; the read-only probe tells
// whether anything is left at all.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/migration_error.hpp"
#include "platform/service_api.hpp"

namespace quorvan::migration {

inline constexpr std::string_view kAdmissionReclaimServiceName = "QuorvanAdmissionReclaim";
inline constexpr std::string_view kAdmissionReclaimFolder = "AdmissionReclaim";

// <ProgramData>/Quorvan/Installer-Gen2/AdmissionReclaim.
base::Result<std::filesystem::path, platform::MigrationError> admission_reclaim_directory();
// The staged recovery tool in quotes, then "--reclaim-admission-service".
base::Result<std::string, platform::MigrationError> admission_reclaim_service_command();

// The service registered exactly as the reclaim registers it (see verify_install_resume_service
// for the profile), opened for reading; any difference Binding.
base::Result<platform::ServiceHandle, platform::MigrationError>
open_verified_admission_reclaim_service(const platform::ScManagerHandle& manager);

enum class AdmissionReclaimService { absent, stopped, running, foreign };
base::Result<AdmissionReclaimService, platform::MigrationError> probe_admission_reclaim_service(
    const platform::ScManagerHandle& manager);

// Clears a stopped leftover service and the working folder (which may hold only the staged
// program, the request and the result; anything else is Evidence) and proves both gone. A running
// service is PendingOperation with the detail "successor_admission_reclaim_running", a foreign
// one Binding with "successor_admission_reclaim_foreign_service"; every other failure, or
// something still there, carries "successor_admission_reclaim_residue".
base::Result<void, platform::MigrationError> refuse_admission_reclaim_successor(
    const platform::ScManagerHandle& manager);

// Read-only: no service of that name (PendingOperation otherwise; a failed probe Native
// "OpenServiceW.exact-probe") and no working folder (PendingOperation; an unreadable one
// Untrusted).
base::Result<void, platform::MigrationError> probe_admission_reclaim_residue(
    const platform::ScManagerHandle& manager);

}  // namespace quorvan::migration
