#pragma once

// The read-only inspection of a candidate release package: every file the manifest lists is
// checked for its exact size and SHA-256, and its signature and catalogue membership are reported
// as data. The inspection approves nothing: its report says so in fixed fields, and no install,
// removal or service step depends on it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/files/protected_files.hpp"
#include "platform/security/signature_inspection.hpp"
#include "quorvan_migration/records/candidate_release.hpp"
#include "quorvan_migration/migration_error.hpp"

namespace quorvan::quorvan_enrollment {

using migration::MigrationError;

inline constexpr std::string_view kPackageInspectionSchema =
    "quorvan-gen2-candidate-package-inspection/1";
inline constexpr std::string_view kPackageInspectionErrorSchema =
    "quorvan-gen2-candidate-package-inspection-error/1";
inline constexpr int kPackageInspectionExitCode = 0;
inline constexpr int kPackageInspectionErrorExitCode = 4;

struct PackageInspectionEntry {
  std::string name;
  migration::ArtifactRole role = migration::ArtifactRole::launcher;
  std::optional<platform::AuthenticodeInspection> authenticode;
  bool signer_matches = false;
  std::optional<platform::AuthenticodeInspection> catalogue_member;
};

// The entries in manifest order; a produced inspection always found every file's content exact.
struct PackageInspection {
  std::vector<PackageInspectionEntry> entries;
};

// The release qualified (its error), its family gen2 (UnsupportedPair), every artifact's file
// opened at its exact size, the package's catalogue present (Evidence), every file's content the
// manifest's (Evidence) and unchanged between the checks (Binding), then each entry's
// signature, signer decision and catalogue membership.
base::Result<PackageInspection, MigrationError> inspect_candidate_package(
    const platform::ProtectedDirectory& package, const migration::Release& release);

// One line of compact JSON each, keys in their fixed order.
std::string write_package_inspection_report(const PackageInspection& inspection);
std::string write_package_inspection_error_report(const MigrationError& error);

// The "--inspect-package <protected-directory>" mode: opens the folder, reads and parses its
// manifest, inspects the package and appends the report line to `out`; the exit code.
int run_package_inspection(std::string_view directory, std::string& out);

}  // namespace quorvan::quorvan_enrollment
