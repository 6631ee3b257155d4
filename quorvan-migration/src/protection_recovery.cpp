#include "quorvan_migration/protection_recovery.hpp"

#include <string>

namespace quorvan::migration {

base::Result<void, platform::MigrationError> run_protection_recovery_pass(const std::atomic<bool>&,
                                                                          ProtectionRecoveryMode) {
  return base::fail(
      platform::MigrationError::contract_absent(std::string(kProtectionRecoveryPassAbsent)));
}

}  // namespace quorvan::migration
