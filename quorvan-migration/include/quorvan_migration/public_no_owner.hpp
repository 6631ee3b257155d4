#pragma once

// The driver-package steps of a removal that need no removal context: the product packages of
// the driver store's candidates as the removal journal records them, and the narrowing of the
// product's filtering-namespace key list.

#include <array>
#include <cstdint>
#include <vector>

#include "base/result.hpp"
#include "platform/filter_engine.hpp"
#include "quorvan_migration/store_records.hpp"
#include "quorvan_migration/traffic_package.hpp"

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

}  // namespace quorvan::migration
