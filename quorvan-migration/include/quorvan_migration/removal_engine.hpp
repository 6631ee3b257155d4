#pragma once

// The removal engine's entry, as the recovery tool's removal and uninstall commands call it:
// one removal run of the installation this recovery program belongs to, ending in the journal
// phase it reached. Built so far: the refusal of origins it does not serve, the proof that the
// caller is this installation's own elevated recovery program, and, with the full store open,
// the close of the user-facing programs. What follows them (the store's anchor view, the route
// service's stop and the drain) is not built yet: a run that gets there fails with
// ContractAbsent kRemovalEngineAbsent, having stopped and removed nothing.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "base/result.hpp"
#include "platform/migration_error.hpp"
#include "platform/process_identity.hpp"
#include "quorvan_migration/store_records.hpp"

namespace quorvan::migration {

inline constexpr std::string_view kRemovalEngineAbsent =
    "removal engine not available in this build";
inline constexpr std::uint8_t kPublicRemovalOrigin = 0;
inline constexpr std::uint8_t kInstallerRemovalOrigin = 1;
inline constexpr std::string_view kRecoveryProgramName = "QuorvanRecovery.exe";

base::Result<JournalPhase, platform::MigrationError> run_removal_engine(std::uint8_t origin,
                                                                        bool public_flag);

// The caller of a public removal is the Boundary folder's recovery program (the image path
// compared with ASCII letters folded; Untrusted otherwise); of any other origin a process that
// still runs. A process that has ended is PendingOperation.
base::Result<void, platform::MigrationError> verify_removal_caller(
    std::uint8_t origin, const platform::ProcessHandle& process);

// For the public origin with `public_flag` only: the user-facing programs closed, else the
// detail "games_running" and RouteBusy. A client that cannot be looked for does not stop it.
base::Result<void, platform::MigrationError> close_client_before_removal(
    std::uint8_t origin, bool public_flag, std::chrono::steady_clock::time_point start);

// The removal's continuation from the store's anchor and ledger, which drives the recorded
// driver retirement on: not built yet, so every run fails with ContractAbsent
// kRemovalContinuationAbsent and changes nothing.
inline constexpr std::string_view kRemovalContinuationAbsent =
    "removal continuation not available in this build";
base::Result<JournalPhase, platform::MigrationError> continue_public_removal(std::uint8_t origin,
                                                                             bool public_flag);

}  // namespace quorvan::migration
