#include "quorvan_migration/uninstall_entry.hpp"

namespace quorvan::migration {

base::Result<void, platform::MigrationError> write_uninstall_entry(std::string_view, bool) {
  return base::fail(
      platform::MigrationError::contract_absent("uninstall entry writer unavailable"));
}

}  // namespace quorvan::migration
