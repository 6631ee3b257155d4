/*
 * Supplies a store view whose checkpoint load always fails with a contract-absent error, so its
 * users stop there.
 */
#include "quorvan_enrollment/install_store_view.hpp"

namespace quorvan::quorvan_enrollment {

InstallStoreView installed_store_view() {
  return {[]() -> base::Result<StoreCheckpoint, platform::MigrationError> {
    return base::fail(
        platform::MigrationError::contract_absent("protected install store unavailable"));
  }};
}

}  // namespace quorvan::quorvan_enrollment
