#pragma once

// A verified release moved from its payload folder into ProgramData\Quorvan in two passes the
// journal orders: in install_driver the boundary members, the record, the configuration store's
// first state and the boundary manifest are written; in install_components the same content is
// verified in place, the user-facing programs are deployed and "public-components.ready" is
// written. "public-components.anchor", written first, binds the tree to the installation, the
// release and the folders. Every write is exact, so a repeat completes a pass or refuses it.

#include <filesystem>

#include "base/result.hpp"
#include "quorvan_enrollment/installer/install_store_view.hpp"
#include "quorvan_migration/plan/install_context.hpp"

namespace quorvan::quorvan_enrollment {

// Publishes the release whose "public-install.json" in `payload_folder` has this thread's
// trusted digest (none: Untrusted).
base::Result<void, migration::MigrationError> publish_install_payload(
    const InstallStoreView& store, const std::filesystem::path& payload_folder);

}  // namespace quorvan::quorvan_enrollment
