#pragma once

// The driver's own word on a refused operation: the newest admission ("G2A1") or token identity
// ("G2I1") record the driver wrote into the System event log since shortly before this process
// started, as the short code text an installer report carries.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace quorvan::migration {

inline constexpr std::string_view kDriverEventSource = "QuorvanWfpV1Gen2";
// Records older than this before the process started belong to an earlier operation.
inline constexpr std::uint64_t kDriverDiagnosticLeadSeconds = 60;
inline constexpr std::size_t kDriverDiagnosticRecordLimit = 512;

// "g2a-SSSS-XXXXXXXX-pP[iI][lL]" or "g2i-SSSS-XXXXXXXX-sV" from an entry's data; none when the
// data holds no whole record.
std::optional<std::string> format_driver_diagnostic(std::span<const std::uint8_t> data);

// Newest first among the last 512 records of the System log written since the cut-off.
std::optional<std::string> read_driver_diagnostic();

}  // namespace quorvan::migration
