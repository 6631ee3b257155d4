#pragma once

// Before the runtime of a finished installation is started, its client side is confirmed: the
// boundary manifest in Updates is the release's, the launcher and the client are the release's
// own programs or those a valid client-only update installed, the updater is the release's, and
// each is signed as its rule asks. Only then are the route service and the updater started.
// Nothing is written or repaired.

#include <functional>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "platform/files/protected_files.hpp"
#include "quorvan_migration/recovery/boot_witness.hpp"
#include "quorvan_migration/plan/install_context.hpp"
#include "quorvan_migration/store/store_snapshot.hpp"

namespace quorvan::quorvan_enrollment {

using migration::MigrationError;

inline constexpr std::uint64_t kClientTransactionLimit = 16'384;

// "gen2-client-transaction.json" held open in the Updates folder: on that folder's volume
// (Evidence otherwise) and at most 16,384 bytes (Evidence); its bytes.
base::Result<std::string, MigrationError> read_client_transaction_file(
    const platform::ProtectedDirectory& updates, const platform::ProtectedFile& file);

// What the start after the confirmation needs of its caller.
struct RuntimeStartContext {
  const migration::ProtectedStoreSnapshot* store = nullptr;  // not owned
  bool allow_start = false;         // a stopped route service may be started
  bool post_commit_checks = false;  // the store, binding and boot are checked after the start
  std::optional<migration::Binding> binding_snapshot;
  const migration::BootWitness* witness = nullptr;  // not owned; needed for the checks
  migration::BootIdentity expected_boot{};
};

// Starts the route service for the completion exchange; with the post-commit checks, then proves
// the store files, the binding and the boot unchanged (a changed boot is RestartNotObserved) and
// starts the updater, whose failure is one line {"updater_start_failed":...} on standard error.
base::Result<void, MigrationError> start_runtime_after_confirmation(
    const RuntimeStartContext& context);

// The confirmation, then `start` (the caller's start step), then every file and folder read
// re-checked. The first failure ends it.
base::Result<void, MigrationError> confirm_client_boundary(
    const migration::InstallRelease& release,
    const std::function<base::Result<void, MigrationError>()>& start);

}  // namespace quorvan::quorvan_enrollment
