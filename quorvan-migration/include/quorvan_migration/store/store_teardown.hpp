#pragma once

// The last of a give-up: the protected install store's own files deleted in a fixed order, the
// ready marker first and "public-abandon.intent" after every other, so a run cut off anywhere
// still finds the give-up it belongs to and finishes it.

#include <string_view>

#include "base/result.hpp"
#include "quorvan_migration/migration_error.hpp"

namespace quorvan::migration {

// The store's files in the order they are deleted, before the precommit leases and the abandon
// intent.
inline constexpr std::string_view kStoreTeardownOrder[] = {
    "storage.ready",
    "slot0.meta",
    "slot0.log",
    "slot0.witness",
    "slot1.meta",
    "slot1.log",
    "slot1.witness",
    "selector0",
    "selector1",
    "installation.anchor",
    "public-driver.native",
    "public-driver.intent",
    "public-driver.outcome",
    "public-verifier.intent",
    "public-initial-state.ready",
    "public-boot.origin",
    "public-resume.binding",
    "public-resume.intent",
    "public-install.reservation",
};

// Deletes each present file of that order, then every precommit lease in listing order, then the
// abandon intent; the first failure ends it and what was deleted stays deleted.
base::Result<void, MigrationError> remove_install_store_files();

}  // namespace quorvan::migration
