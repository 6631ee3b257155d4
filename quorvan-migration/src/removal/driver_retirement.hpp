#pragma once

// The last act of a removal: the product's driver package retired across as many restarts as
// it takes. The state lives in the journal's retirement record alone; each call reads the
// current journal, does what its stage calls for, commits the successor and goes on, until a
// step needs a restart (await_restart), the retirement is complete (removed) or something
// fails. Every step is committed before the next begins, so a run cut off anywhere goes on
// from the committed stage next time, and no committed step is done again.

#include <optional>

#include "base/result.hpp"
#include "quorvan_migration/store/install_store.hpp"
#include "quorvan_migration/removal/removal_context.hpp"
#include "quorvan_migration/removal/removal_journal.hpp"
#include "quorvan_migration/records/store_records.hpp"

namespace quorvan::migration {

// At most this many journal steps in one call; one more is Transition.
inline constexpr int kRetirementStepLimit = 8;

// The report's unload outcome is the thread's driver-unload diagnostic; taking it empties it.
using UnloadOutcomeRecord = DriverUnloadDiagnostic;
inline std::optional<UnloadOutcomeRecord> take_unload_outcome() {
  return take_driver_unload_diagnostic();
}

// Moves the retirement of the store's removal on as far as it goes in this boot. `store` is
// held open for update for the whole call; `allow_unload` is the user's opt-in to an unload
// without a restart, recorded only when the retirement begins.
base::Result<JournalPhase, MigrationError> advance_driver_retirement(ProtectedInstallStore& store,
                                                                     const RemovalContext& context,
                                                                     bool allow_unload);

// The journal is the store's current one, valid, not restored, of the context's installation
// and release, recorded in `boot`; the context revalidates.
base::Result<void, MigrationError> check_retirement_binding(ProtectedInstallStore& store,
                                                            const RemovalContext& context,
                                                            const Journal& journal);

// The driver package a retirement begins with: the driver service registered on demand from
// the package's driver-store folder, the one product package of the driver store matching the
// namespace, and the other product services present as installed or disabled and stopped (the
// updater may still run in the journal's own boot).
base::Result<Package, MigrationError> discover_retirement_package(ProtectedInstallStore& store,
                                                                  const RemovalContext& context,
                                                                  const Journal& journal);

// The driver package removed through the driver-package installer: the services stopped, the
// package the one of its INF, then the call. Its answer is data, not an error: failed with its
// last error, and whether a restart is needed.
base::Result<NativeResult, MigrationError> uninstall_driver_package(const RemovalContext& context,
                                                                    const Package& package);

}  // namespace quorvan::migration
