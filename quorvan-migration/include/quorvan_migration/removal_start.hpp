#pragma once

// The two ways a plain removal intent gains its retirement data: the drain the driver
// acknowledged, or pre-driver data when the package is retired without a drain; and the
// re-armed restart wait after a removal run found the package still installed.

#include <optional>

#include "base/result.hpp"
#include "quorvan_migration/install_store.hpp"
#include "quorvan_migration/store_records.hpp"

namespace quorvan::migration {

// What the driver acknowledged for a drain: the removal intent it accepted and its state.
struct AcknowledgedBinding {
  Digest32 namespace_digest{};
  Id16 installation{};
  Id16 attempt{};
  std::uint64_t generation = 0;
};
struct AcknowledgedSnapshot {
  Id16 driver{};
  Id16 recovery_epoch{};
  std::uint64_t policy_floor = 0;
  std::uint64_t interrupt_ms = 0;
  std::uint32_t loader = 0;
  std::uint32_t lifecycle = 0;
  std::uint32_t reserved1 = 0;
  std::uint32_t reserved2 = 0;
  std::uint32_t status = 0;
  bool flag = false;
  Id16 boot{};
};

// What the driver-package steps found of the package on the machine.
struct DriverRemovalObservation {
  std::optional<Package> package;
  Id16 installation{};
  Digest32 candidate{};
  Id16 boot{};
  friend bool operator==(const DriverRemovalObservation&,
                         const DriverRemovalObservation&) = default;
};

base::Result<NativeDrainData, MigrationError> native_drain_from_acknowledgement(
    std::uint64_t original_intent_sequence, const AcknowledgedBinding& binding,
    const AcknowledgedSnapshot& snapshot);

// The successor carrying the drain, or the current record when the same drain is recorded.
base::Result<Journal, MigrationError> record_native_drain(const Journal& current,
                                                          const NativeDrainData& drain);

bool native_drain_matches(const NativeDrainData& stored, const NativeDrainData& fresh);

// Attaches pre-driver data in "disable_pending" and appends it.
base::Result<void, MigrationError> record_pre_driver_retirement(
    ProtectedInstallStore& store, const DriverRemovalObservation& observation);

// Records the observed package and a restart wait (re-armed in a new boot when the journal
// already waits for the driver's restart) and appends it.
base::Result<void, MigrationError> record_package_awaiting_restart(
    ProtectedInstallStore& store, const DriverRemovalObservation& observation);

}  // namespace quorvan::migration
