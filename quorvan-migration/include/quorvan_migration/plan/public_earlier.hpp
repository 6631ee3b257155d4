#pragma once

// Whether a machine is fresh: no service, driver, loaded driver module or filtering object of
// the product, of its current edition or of any earlier edition or development set-up. Every
// finding blocks; nothing is repaired or removed here.

#include <array>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "quorvan_migration/operations/driver_install.hpp"
#include "quorvan_migration/migration_error.hpp"

namespace quorvan::migration {

// Probed by exact name, in this order: every earlier edition's services and the current
// edition's own, whose judgement is left to the caller.
inline constexpr std::array<std::string_view, 17> kEarlierProductServiceNames = {
    "QuorvanRoute",
    "QuorvanV1DevRoute",
    "QuorvanV1OwnerBetaRoute",
    "QuorvanCorwenPreviewRoute",
    "QuorvanKestrinTestRoute",
    "QuorvanMultiRelayTestRoute",
    "QuorvanWfpV1Dev",
    "QuorvanWfp",
    "Quorvan",
    "QuorvanHelper",
    "ZiloRouteHelper",
    "ZiloRoute",
    "QuorvanWfpV1Gen2",
    "QuorvanGen2RouteService",
    "QuorvanProtectionRecovery",
    "QuorvanUpdate",
    "QuorvanInstallResume"};

// With `allow_install_resume`, the Install Resume service of the install being continued is the
// one product service that may exist (its registration is judged by its own probe).
base::Result<void, MigrationError> verify_fresh_machine(bool allow_install_resume);

// The loaded-module inspection as the fresh-machine check judges it: a snapshot's failure (the
// first's before the second's), then snapshots that differ (PendingOperation), then any product
// driver loaded (UnsupportedOrigin).
base::Result<void, MigrationError> judge_fresh_module_inspection(
    const NativeModuleInspection& inspection);

// One page of enumerated service names: Evidence for a name that is not text or that was seen
// before (in `seen`, kept across pages, ASCII letters lower-cased); UnsupportedOrigin for a name
// holding "quorvan" or "zilo", except exactly "quorvaninstallresume" when it is allowed.
base::Result<void, MigrationError> judge_enumerated_service_names(
    const std::vector<std::string>& names, bool allow_install_resume, std::set<std::string>& seen);

// Every entry of the two pending-rename values of the Session Manager key, those of
// PendingFileRenameOperations first.
base::Result<std::vector<std::string>, MigrationError> read_pending_file_renames();
// Whether a pending rename names the product (any letter case).
base::Result<bool, MigrationError> product_rename_pending();
// The entries of one multi-string value: split at every NUL, the piece after the last NUL
// included, empty pieces kept, unpaired surrogates as U+FFFD.
std::vector<std::string> split_pending_renames(std::u16string_view units);

}  // namespace quorvan::migration
