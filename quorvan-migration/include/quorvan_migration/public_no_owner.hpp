#pragma once

// The driver-package steps of a removal: the product packages of the driver store's candidates
// as the removal journal records them, the proofs that the driver is quiet and its package the
// one recorded, and the narrowing of the product's filtering-namespace key list. Every step that
// takes the removal context proves it again before and after it acts, and a step that compares
// bindings takes a snapshot of the removal binding at its start and requires the same at its end
// (Binding otherwise): nothing observed is used across a restart. The steps write nothing.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/result.hpp"
#include "platform/model/filter_engine.hpp"
#include "quorvan_migration/removal/removal_context.hpp"
#include "quorvan_migration/removal/removal_start.hpp"
#include "quorvan_migration/records/store_records.hpp"
#include "quorvan_migration/operations/traffic_package.hpp"

namespace quorvan::migration {

// One `Package` per candidate, in order: the original INF as read, the published name in ASCII
// small letters, and the removal namespace's three artifact digests. A candidate that is not the
// product's package ends the step with Binding and no list.
base::Result<std::vector<Package>, MigrationError> collect_namespace_packages(
    const std::vector<DriverStorePackage>& candidates, const std::array<Digest32, 3>& artifacts);

struct WfpNamespaceKey {
  platform::filtering::Guid key;
  std::uint8_t kind = 0;  // 0 provider, 1 sublayer, 2 callout
  friend bool operator==(const WfpNamespaceKey&, const WfpNamespaceKey&) = default;
};

// The per-object probe of the filtering-object absence checks: FwpmProviderGetByKey0 (kind 0),
// FwpmSubLayerGetByKey0 (1) or FwpmCalloutGetByKey0 (any other), any returned object released at
// once; the caller judges the status.
struct WfpProbe {
  std::uint32_t status = 0;
  bool returned = false;
};
WfpProbe probe_wfp_object_by_key(const platform::filtering::EngineHandle& engine,
                                 const platform::filtering::Guid& key, std::uint8_t kind);

// Keeps, in order and unchanged, the entries of one key group of the product's namespace (by
// the first word of the key alone) and those whose key is among `selected` (kinds not compared).
std::vector<WfpNamespaceKey> filter_wfp_namespace_keys(std::vector<WfpNamespaceKey> keys,
                                                       const std::vector<WfpNamespaceKey>& selected);

// ---- the steps on the removal context ----

// With the driver service registered: the product package read twice around a stopped driver
// service with no process and a stable module set without a product driver, and the same both
// times (any difference Binding). Without it, nothing to prove and the driver store is not read.
base::Result<void, MigrationError> verify_driver_package_stable(const RemovalContext& context);

// The context, the package's stability and the product services' idleness; the loaded modules;
// the product's filtering objects absent; then the modules, the services, the package and the
// context again.
base::Result<void, MigrationError> verify_driver_quiesced(const RemovalContext& context);

// The package (none when the driver store holds none, Evidence for several) with the removal
// binding, between two proofs of quiescence; a zero installation, candidate or boot is Binding.
base::Result<DriverRemovalObservation, MigrationError> capture_retirement_package_proof(
    const RemovalContext& context);

// The package or none, without the quiescence proof.
base::Result<std::optional<Package>, MigrationError> observe_driver_package(
    const RemovalContext& context);

// A fresh capture equals `recorded`: binding, boot and package (or the lack of one).
base::Result<void, MigrationError> verify_recorded_package_proof(
    const RemovalContext& context, const DriverRemovalObservation& recorded);

// The precondition of a package retirement stage: the binding and the boot still `recorded`'s,
// its package the one product package, the services idle and stopped and the driver observed.
base::Result<void, MigrationError> check_driver_package_retirable(
    const RemovalContext& context, const DriverRemovalObservation& recorded);

// `recorded` is still the unique installed package of its original INF; the driver observed and
// the product's services enumerated.
base::Result<void, MigrationError> recheck_driver_package(const RemovalContext& context,
                                                          const Package& recorded);

// The package (equal to `expected` when given) with the binding, after the services and driver
// checks a retirement needs. With `expected` given and the driver no longer present:
// PendingOperation.
base::Result<DriverRemovalObservation, MigrationError> prepare_driver_package_retirement(
    const RemovalContext& context, const std::optional<Package>& expected);

}  // namespace quorvan::migration
