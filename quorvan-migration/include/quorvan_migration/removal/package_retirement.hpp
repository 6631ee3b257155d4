#pragma once

// The last step of a removal of the recovery package the installer placed: the driver package
// is already uninstalled, successfully and without a restart asked for, and recorded so. A
// restart that happened in between is recorded first, then the product services are deleted and
// the retirement committed complete; a restart still awaited is reported and nothing written.
// Every record committed stays committed, so a later run starts from the stage it records.

#include "base/result.hpp"
#include "quorvan_migration/store/install_store.hpp"
#include "quorvan_migration/migration_error.hpp"
#include "quorvan_migration/removal/removal_context.hpp"

namespace quorvan::migration {

// The journal is a fresh one of the context's candidate, records a removal, and its retirement
// belongs to the context's installation (Binding; Evidence without a removal or retirement
// data); then the context is re-proved.
base::Result<void, MigrationError> recheck_removal_journal_binding(const RemovalContext& context,
                                                                   const Journal& journal);

// "await_restart" while the package restart is still awaited in this boot, else the phase of
// the last record committed ("removed" once the retirement is complete).
base::Result<JournalPhase, MigrationError> finish_recovery_package_retirement(
    ProtectedInstallStore& store, const RemovalContext& context);

}  // namespace quorvan::migration
