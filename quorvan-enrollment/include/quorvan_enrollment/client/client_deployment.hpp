#pragma once

// The user-facing programs of a release placed under Program Files\Quorvan, with the updater
// service and the Start-menu shortcut, and recorded in ProgramData\Quorvan\Updates by
// "public-deployment.anchor" (written before any program: which installation, release and folder
// the deployment belongs to) and "public-deployment.ready" with "gen2-client-version" (written
// once everything is in place). Every file is an exact write, so a repeat after an interruption
// completes the deployment or refuses it, never overwrites it.

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/files/protected_files.hpp"
#include "quorvan_enrollment/installer/install_store_view.hpp"
#include "quorvan_migration/plan/install_context.hpp"

namespace quorvan::quorvan_enrollment {

using migration::MigrationError;

// The user-facing programs start at this position of the record's members.
inline constexpr std::size_t kFirstClientMember = 9;

struct DeploymentRecords {
  std::string anchor;
  std::string ready;
};

// The two marker records for the store's installation, the payload and the install folder.
base::Result<DeploymentRecords, MigrationError> build_deployment_records(
    const StoreCheckpoint& store, const migration::InstallPayload& payload,
    const platform::FileIdentity& install_folder);

// Deploys the payload's user-facing programs, read from `payload_folder` (each with its
// signature beside it), in the journal's install_components phase of a fresh install.
base::Result<void, MigrationError> deploy_client_programs(
    const InstallStoreView& store, const migration::InstallPayload& payload,
    const std::filesystem::path& payload_folder);

// Each program is the member's size, digest and signer, users may read and run it, and the
// updater service is registered, demand-started and stopped.
base::Result<void, MigrationError> verify_deployed_programs(
    const platform::ProtectedDirectory& install_folder,
    const std::vector<migration::Member>& programs);

// A finished deployment of `payload`: the markers and the client version hold exactly the
// expected bytes and the programs verify, with the journal unchanged meanwhile.
base::Result<void, MigrationError> verify_client_deployment(
    const InstallStoreView& store, const migration::InstallPayload& payload);

}  // namespace quorvan::quorvan_enrollment
