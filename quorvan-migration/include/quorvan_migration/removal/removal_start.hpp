#pragma once

// The two ways a plain removal intent gains its retirement data: the drain the driver
// acknowledged, or pre-driver data when the package is retired without a drain; and the
// re-armed restart wait after a removal run found the package still installed.

#include <functional>
#include <optional>

#include "base/result.hpp"
#include "quorvan_migration/store/install_store.hpp"
#include "quorvan_migration/records/store_records.hpp"

namespace quorvan::migration {

// The binding of a recovery conversation to the removal it drains: the removal's identity (its
// namespace proof), the installation, and the removal's subject (its attempt) and selection (its
// generation). The driver echoes it in every drain reply.
struct AcknowledgedBinding {
  Digest32 binding_identity{};
  Id16 installation{};
  Id16 subject{};
  std::uint64_t selection = 0;
  friend bool operator==(const AcknowledgedBinding&, const AcknowledgedBinding&) = default;
};
// The driver's state as its last accepted recovery reply gave it.
struct AcknowledgedSnapshot {
  Id16 driver_incarnation{};
  Id16 owner_claim{};
  std::uint64_t floor = 0;
  std::uint64_t driver_time_ms = 0;
  std::uint32_t boot_id = 0;
  std::uint32_t recovery_flag = 0;
  std::uint32_t established = 0;
  std::uint32_t pending = 0;
  std::uint32_t active_work = 0;
  std::optional<Id16> boot_witness;
  friend bool operator==(const AcknowledgedSnapshot&, const AcknowledgedSnapshot&) = default;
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

// The drain the driver acknowledged: nothing established, pending or at work any more, the driver
// in recovery and its boot witness present; Evidence otherwise.
base::Result<NativeDrainData, MigrationError> native_drain_from_acknowledgement(
    std::uint64_t original_intent_sequence, const AcknowledgedBinding& binding,
    const AcknowledgedSnapshot& snapshot);

// The successor carrying the drain, or the current record when the same drain is recorded.
base::Result<Journal, MigrationError> record_native_drain(const Journal& current,
                                                          const NativeDrainData& drain);

bool native_drain_matches(const NativeDrainData& stored, const NativeDrainData& fresh);

// The driver control channel's answer to a boot-snapshot request; absent when the request failed.
using NativeBootSnapshot = std::function<std::optional<AcknowledgedSnapshot>()>;

// Writes the boot the driver reports into the removal journal, so that a drain recorded later
// belongs to the journal's boot: a journal of origin "fresh" in "clean_gen2" without retirement
// data (Binding otherwise) whose boot is another one is carried over into the driver's boot as
// its successor; one already in it is only confirmed. A second snapshot must report the same
// driver, in the same boot (Binding otherwise). No answer is PendingOperation, an answer without
// the recovery flag or a boot witness Evidence, a damaged store Persistence.
base::Result<void, MigrationError> record_native_boot(ProtectedInstallStore& store,
                                                      const NativeBootSnapshot& take_snapshot);

// Records the drain acknowledged for the store's current removal (binding and installation
// matching it, Binding otherwise) as its successor, and confirms the store then holds it.
base::Result<void, MigrationError> persist_acknowledged_native_drain(
    ProtectedInstallStore& store, const AcknowledgedBinding& binding,
    const AcknowledgedSnapshot& snapshot);

// Attaches pre-driver data in "disable_pending" and appends it.
base::Result<void, MigrationError> record_pre_driver_retirement(
    ProtectedInstallStore& store, const DriverRemovalObservation& observation);

// Records the observed package and a restart wait (re-armed in a new boot when the journal
// already waits for the driver's restart) and appends it.
base::Result<void, MigrationError> record_package_awaiting_restart(
    ProtectedInstallStore& store, const DriverRemovalObservation& observation);

}  // namespace quorvan::migration
