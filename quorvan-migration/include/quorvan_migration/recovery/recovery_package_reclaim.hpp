#pragma once

// The installer's finish of an earlier release's own removal that stopped after its driver
// package had been uninstalled: the store re-opened and found to be exactly the journal the
// caller observed, of a known earlier release, with a retirement whose package uninstall
// succeeded outright; then, on the removal context, the package's identity, the absence fence,
// the admission reclaim's residue, the product services disabled and the final clean-up. Each
// step re-checks what it finds, so the same reclaim can be run again later and goes on where it
// stopped. Every failure after the store opens names its step in the failure-detail cell.

#include <cstdint>
#include <optional>

#include "base/result.hpp"
#include "quorvan_migration/store/install_store.hpp"
#include "quorvan_migration/migration_error.hpp"
#include "quorvan_migration/removal/removal_context.hpp"
#include "quorvan_migration/records/store_records.hpp"

namespace quorvan::migration {

// A journal record as the caller observed it, compared whole.
struct JournalIdentity {
  Digest32 candidate{};
  Id16 transaction{};
  Id16 boot{};
  std::uint64_t sequence = 0;
  friend bool operator==(const JournalIdentity&, const JournalIdentity&) = default;
};

// The reclaim's outcome byte: a restart must come first (the journal phase's number), or the
// recorded package is still installed as recorded and nothing is reclaimed here. Any other value
// is the journal phase the final clean-up reached.
inline constexpr std::uint8_t kReclaimAwaitRestart =
    static_cast<std::uint8_t>(JournalPhase::await_restart);
inline constexpr std::uint8_t kReclaimNothingToDo = 255;

// The failure details of the reclaim's steps.
inline constexpr std::string_view kReclaimStoreDetail = "recovery_package_store";
inline constexpr std::string_view kReclaimOpenDetail = "recovery_package_open";
inline constexpr std::string_view kReclaimIdentityDetail = "recovery_package_identity";
inline constexpr std::string_view kReclaimAbsenceDetail = "recovery_package_absence_fence";
inline constexpr std::string_view kReclaimResidueDetail = "recovery_package_reclaim";
inline constexpr std::string_view kReclaimServicesDetail = "recovery_package_services";
inline constexpr std::string_view kReclaimCleanupDetail = "recovery_package_final_cleanup";

// The whole reclaim; it opens and closes the store itself, so the caller must not hold it.
base::Result<std::uint8_t, MigrationError> reclaim_recovery_package(const JournalIdentity& observed,
                                                                    const Id16& installation);

// A retirement the reclaim may finish: its package uninstall returned (or the restart after it is
// awaited or observed) with success, no error and no restart asked for, of a known earlier
// release that is not the trusted one.
bool check_reclaim_retirement(const Digest32& candidate, const Digest32& trusted,
                              RetirementStage stage, const std::optional<NativeResult>& result);

// The five steps with the removal context open.
base::Result<std::uint8_t, MigrationError> run_recovery_package_steps(
    RetirementStage stage, const RemovalContext& context, const Id16& boot,
    const Package& package, ProtectedInstallStore& store);

// The absence fence, one observation at a time ("installed files and boot": the context
// re-proved; "driver store": the package gone, PendingOperation while it is there; "earlier
// services": none of an earlier edition's; "loaded drivers": no product driver loaded;
// "filtering platform": none of the product's filtering objects; "driver service identity" and
// "driver service status": a driver service still registered is this package's, on demand or
// disabled, with a readable status), then the context again. In the context's diagnostic mode
// each failed observation is also written as its line.
base::Result<void, MigrationError> verify_removal_absence(const RemovalContext& context,
                                                          const Package& package);

// Each product service that exists, in the fixed order: one already disabled must be stopped with
// no process and is left as it is; one registered with its normal start type must be stopped
// too and is disabled, then proved disabled and still stopped. A service still running is
// PendingOperation before any is disabled. Nothing is started, stopped or deleted here.
base::Result<void, MigrationError> disable_product_services_for_reclaim(
    const RemovalContext& context, const Package& package);

}  // namespace quorvan::migration
