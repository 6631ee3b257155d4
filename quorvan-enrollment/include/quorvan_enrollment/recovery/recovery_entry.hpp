#pragma once

// The recovery tool's command line: each command is recognised by its exact number of arguments
// and their exact texts, runs once, writes its one report to `out` (refusals of the command line
// are plain text on `err`) and gives the program's exit code. The tool lives with the install
// library's top layer because its commands reach the deployment steps (the package inspection,
// the uninstall entry's clean-up).

#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace quorvan::quorvan_enrollment {

inline constexpr std::string_view kRecoveryUsage =
    "Quorvan Gen2 recovery is not qualified for policy removal or rollback. Supported inspection: "
    "--capabilities, --status, --inspect-wfp, --inspect-package <protected-directory>. Explicit "
    "candidate entry: --cleanup-candidate or fixed --recovery-service; these require native "
    "approved Recovery ownership and existing prepared journal. No requested command was "
    "executed.\n";
inline constexpr std::string_view kCleanupCandidateRefusal =
    "Public Recovery refuses candidate cleanup authority; use the fixed public Recovery service "
    "entry.\n";

// The arguments after the program's own name.
int run_recovery_tool(std::span<const std::string> arguments, std::ostream& out, std::ostream& err);

}  // namespace quorvan::quorvan_enrollment
