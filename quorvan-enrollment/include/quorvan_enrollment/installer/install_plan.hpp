#pragma once

// The install plan: the fixed run of stages that takes a verified payload on a machine without
// the product to a reserved, published, registered and bound install store, each stage naming
// itself in the thread's stage cell before it runs. Nothing an earlier stage did is undone when a
// later one fails; a rerun of the plan, or the give-up, takes it from there. Also the loaders that
// check a payload folder against the build's expected manifest digest.

#include <filesystem>

#include "base/result.hpp"
#include "quorvan_migration/migration_error.hpp"
#include "quorvan_enrollment/client/client_transaction.hpp"
#include "quorvan_migration/plan/install_plan.hpp"

namespace quorvan::quorvan_enrollment {

using migration::MigrationError;

// The whole payload checked: the manifest against the expected digest, every member against the
// manifest, and the approved configuration it carries valid now (Evidence otherwise). Keeps
// nothing.
base::Result<void, MigrationError> load_install_payload(const std::filesystem::path& payload);

// Only the manifest checked against the expected digest (Untrusted) and its rules (Evidence): the
// client version it names. Cheap enough for a status query.
base::Result<SemanticVersion, MigrationError> load_public_install_record(
    const std::filesystem::path& payload);

// The bootstrap copy of the verified payload: the manifest in Gen2 and in Gen2\InstallPayload,
// every member in InstallPayload, and the members up to "gen2-permit.pub" in Gen2\Boundary, each
// signed member checked against the signer the manifest names as soon as it is on disk.
base::Result<void, MigrationError> publish_install_payload(
    const migration::InstallPlanContext& context);

// The nine stages in order; the first failure is returned unchanged, the stage cell naming it.
base::Result<migration::BoundInstall, MigrationError> run_install_plan(
    migration::InstallPlanContext& context);
base::Result<migration::BoundInstall, MigrationError> run_install_plan_from_payload(
    const std::filesystem::path& payload);

}  // namespace quorvan::quorvan_enrollment
