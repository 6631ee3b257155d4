#pragma once

// The Protection Recovery service "QuorvanProtectionRecovery": the recovery program run by the
// service manager with "--recovery-service". Each start runs one recovery pass on the service's
// thread and stops; the service-specific exit code says how the pass ended (25: the drain still
// runs, 4: anything else; 87: start arguments refused).

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>

#include "quorvan_enrollment/recovery/protection_recovery_pass.hpp"

namespace quorvan::quorvan_enrollment {

inline constexpr std::string_view kProtectionRecoveryServiceName = "QuorvanProtectionRecovery";
inline constexpr std::uint32_t kRecoveryDrainRunningCode = 25;
inline constexpr std::uint32_t kRecoveryRefusedCode = 4;
inline constexpr std::uint32_t kRecoveryArgumentsRefusedCode = 87;

// The service name alone, or followed by "remove-protection", exactly; none otherwise.
std::optional<ProtectionRecoveryMode> protection_recovery_mode(
    std::span<const std::string> start_arguments);

// Runs one pass and prints its "quorvan-public-recovery-error/1" report: 25 when it ended
// PendingOperation with the detail "recovery_drain_running", else 4.
std::uint32_t run_protection_recovery_worker(base::StopFlag::Receiver& stop_requested,
                                             ProtectionRecoveryMode mode, std::ostream& out);

// Serves the service until it has stopped and returns the process's exit code: the worker's
// code, 4 when the service never ran it. Started other than by the service manager, it prints
// the dispatch error report and returns 4.
int run_protection_recovery_dispatcher(std::ostream& out);

}  // namespace quorvan::quorvan_enrollment
