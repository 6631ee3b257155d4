#pragma once

// The removal engine's entry, as the recovery tool's removal and uninstall commands call it:
// one removal run of the installation this recovery program belongs to, ending in the journal
// phase it reached. The engine itself is not built yet: every run fails with
// ContractAbsent kRemovalEngineAbsent and removes nothing.

#include <cstdint>
#include <string_view>

#include "base/result.hpp"
#include "platform/migration_error.hpp"
#include "quorvan_migration/store_records.hpp"

namespace quorvan::migration {

inline constexpr std::string_view kRemovalEngineAbsent =
    "removal engine not available in this build";
inline constexpr std::uint8_t kPublicRemovalOrigin = 0;

base::Result<JournalPhase, platform::MigrationError> run_removal_engine(std::uint8_t origin,
                                                                        bool public_flag);

}  // namespace quorvan::migration
