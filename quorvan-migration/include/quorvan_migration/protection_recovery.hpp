#pragma once

// One protection recovery pass of the Protection Recovery service: prove the removal is the one
// the protected install store expects, bind the driver's recovery conversation to it, drain the
// driver and record the drain. The pass needs the driver's recovery channel, which is not built
// yet: every pass fails with ContractAbsent kProtectionRecoveryPassAbsent and records nothing.

#include <atomic>
#include <cstdint>
#include <string_view>

#include "base/result.hpp"
#include "platform/migration_error.hpp"

namespace quorvan::migration {

inline constexpr std::string_view kProtectionRecoveryPassAbsent =
    "protection recovery pass not available in this build";

enum class ProtectionRecoveryMode : std::uint8_t { plain = 0, remove_protection = 1 };

// Always a failure: PendingOperation once the drain is recorded or still running (the detail
// "recovery_drain_running" for the latter), another variant when a check fails. The pass ends
// with PendingOperation at its next checkpoint once `stop_requested` is set.
base::Result<void, platform::MigrationError> run_protection_recovery_pass(
    const std::atomic<bool>& stop_requested, ProtectionRecoveryMode mode);

}  // namespace quorvan::migration
