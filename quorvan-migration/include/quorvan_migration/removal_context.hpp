#pragma once

// The removal engine's held state, as far as the driver-package steps of a removal use it so
// far: the removal evidence folder and the removal namespace table. The rest of what the engine
// holds (its privilege, its held folders, the service manager, the boot witness, the removal
// binding) joins it with the steps that use it.

#include <string>
#include <vector>

#include "base/result.hpp"
#include "quorvan_migration/dism_binding.hpp"
#include "quorvan_migration/store_records.hpp"

namespace quorvan::migration {

struct RemovalContext {
  // "PublicRemovalEvidence" of the store directory: the driver-store reads' log folder.
  std::string evidence_directory;
  // One digest per namespace entry; the third to fifth are the driver package's artifacts.
  std::vector<Digest32> namespace_digests;
};

// The package is the namespace's: its three artifact digests are the table's third to fifth
// (a table of fewer than five entries proves none) and the file name of its original INF is the
// product's INF, letter case aside. Binding otherwise.
base::Result<void, MigrationError> match_package_to_removal_namespace(const RemovalContext& context,
                                                                      const Package& package);

// One diagnostic line on the standard error, {"public_removal_package_error": the failure}; the
// failure becomes Evidence.
MigrationError report_removal_package_error(const DismFailure& failure);

// The one product package of the driver store, as the removal journal records it, matched
// against the namespace: a failed read is reported and Evidence, none or several Evidence, a
// candidate that is not the product's package or does not match Binding.
base::Result<Package, MigrationError> find_driver_package(const RemovalContext& context);

}  // namespace quorvan::migration
