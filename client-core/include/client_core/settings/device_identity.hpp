#pragma once

// The PC's device identity sent with sign-in and refresh: a digest of the Windows installation's
// MachineGuid and the firmware's system product UUID, each read by running a system program
// under a time limit. The raw identifiers never leave this code.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/processes/child_process.hpp"

namespace quorvan::client_core {

inline constexpr std::chrono::seconds kIdentityQueryLimit{15};
inline constexpr std::string_view kIdentityTimedOut = "device identity query timed out";
inline constexpr std::string_view kIdentityUnavailable = "Windows device identity is unavailable";

// The two queries, each a system program named by its full path in the system folder.
struct DeviceIdentityPrograms {
  platform::ChildProgram machine_guid;  // reg.exe query of the Cryptography key
  platform::ChildProgram system_uuid;   // powershell.exe reading Win32_ComputerSystemProduct
};
base::Result<DeviceIdentityPrograms> system_identity_programs();

// The program's standard output when it exited with 0 and wrote UTF-8; none when it could not
// start, failed or wrote something else; "device identity query timed out" past the limit.
base::Result<std::optional<std::string>> run_identity_query_command(
    const platform::ChildProgram& program, std::chrono::milliseconds limit = kIdentityQueryLimit);

// 32 lower-case hexadecimal digits of a GUID written with or without braces and hyphens in
// either case; none for anything else and for the all-zero and all-F values.
std::optional<std::string> normalize_hardware_uuid(std::string_view text);

// 64 lower-case hexadecimal digits; a time-out of either query ends it at once.
base::Result<std::string> query_device_identity(
    const DeviceIdentityPrograms& programs, std::chrono::milliseconds limit = kIdentityQueryLimit);
base::Result<std::string> query_device_identity();

}  // namespace quorvan::client_core
