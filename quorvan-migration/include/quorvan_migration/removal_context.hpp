#pragma once

// The removal engine's held state, as far as the driver-package steps of a removal use it so
// far: the removal namespace table. The rest of what the engine holds (its privilege, its held
// folders, the service manager, the boot witness, the evidence folder, the removal binding)
// joins it with the steps that use it.

#include <vector>

#include "base/result.hpp"
#include "quorvan_migration/store_records.hpp"

namespace quorvan::migration {

struct RemovalContext {
  // One digest per namespace entry; the third to fifth are the driver package's artifacts.
  std::vector<Digest32> namespace_digests;
};

// The package is the namespace's: its three artifact digests are the table's third to fifth
// (a table of fewer than five entries proves none) and the file name of its original INF is the
// product's INF, letter case aside. Binding otherwise.
base::Result<void, MigrationError> match_package_to_removal_namespace(const RemovalContext& context,
                                                                      const Package& package);

}  // namespace quorvan::migration
