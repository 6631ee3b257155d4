#include "quorvan_migration/removal_engine.hpp"

#include <string>

namespace quorvan::migration {

base::Result<JournalPhase, platform::MigrationError> run_removal_engine(std::uint8_t, bool) {
  return base::fail(platform::MigrationError::contract_absent(std::string(kRemovalEngineAbsent)));
}

}  // namespace quorvan::migration
