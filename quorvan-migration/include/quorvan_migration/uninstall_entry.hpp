#pragma once

// The product's Uninstall entry, which the system's list of installed programs shows.

#include <string_view>

#include "base/result.hpp"
#include "platform/migration_error.hpp"

namespace quorvan::migration {

// Writes the entry for `client_version`; its uninstall command runs the uninstaller of the
// install folder when `with_uninstaller` is set, else the recovery tool of the Boundary folder.
// The entry's key and values are not built yet: this fails with ContractAbsent "uninstall entry
// writer unavailable".
base::Result<void, platform::MigrationError> write_uninstall_entry(std::string_view client_version,
                                                                   bool with_uninstaller);

}  // namespace quorvan::migration
