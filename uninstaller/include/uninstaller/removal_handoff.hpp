#pragma once

// The removal handed to the installed recovery tool: the tool proved to be the recovery member of
// the installed release record (size, SHA-256 and a timestamped signature by the recorded signer)
// and held open until its result is known, started with "--uninstall-launched", and its one
// JSON report read from its standard output. The uninstaller removes nothing itself.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/processes/program_start.hpp"

namespace quorvan::uninstaller {

inline constexpr std::string_view kVerificationFailedMessage =
    "Quorvan could not verify its removal program, so nothing was changed. Run Quorvan Setup "
    "again to repair Quorvan, then choose Uninstall again. If it still fails, contact Quorvan "
    "support.";

// The result of a hand-off that verified or started nothing.
inline constexpr std::uint32_t kHandOffFailed = 4;

// The most of the tool's output read while looking for its report.
inline constexpr std::size_t kReportOutputLimit = 1'048'576;

// One line of the tool's output, white space around it trimmed: the code of a JSON object whose
// "schema" is "quorvan-public-uninstall/1" and whose "code" is a JSON integer among 0, 4, 23,
// 25 and 3010; none for any other line.
std::optional<std::uint32_t> accept_report_line(std::string_view line);

// The first accepted line of the tool's output (a line ends at a line feed or at the end of the
// output); none when the output ends, fails or reaches its limit first. The output is closed
// afterwards in every case.
std::optional<std::uint32_t> read_uninstall_report(platform::StartedProgram& tool);

// The whole hand-off: the report's code, else the tool's exit code, else 4. A tool that cannot
// be located, verified or started shows the verification message and gives 4.
std::uint32_t hand_off_to_recovery_tool(bool after_restart);

}  // namespace quorvan::uninstaller
