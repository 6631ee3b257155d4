#pragma once

// The local route service's command token, found where the service itself reads it: the
// environment first, then the service's token file.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvan::client_core {

inline constexpr const char* kIpcTokenVariable = "ZILO_IPC_TOKEN";
inline constexpr const char* kIpcTokenFileVariable = "ZILO_IPC_TOKEN_FILE";
// A token file longer than this is refused rather than read in part.
inline constexpr std::uint64_t kMostIpcTokenFileBytes = 64 * 1024;
inline constexpr std::string_view kIpcTokenFileTooLarge = "IPC token file too large";

// ZILO_IPC_TOKEN as it is; else the file ZILO_IPC_TOKEN_FILE names; else
// "%ProgramData%\Quorvan\Runtime\ipc.token" ("ProgramData missing" without that variable). A
// variable that is not UTF-8 counts as unset. A file is read whole as UTF-8 and trimmed of
// Unicode white space; its read failure, content that is not UTF-8 included, is the error. No
// length rule: the caller applies its own.
base::Result<std::string> discover_ipc_token();

}  // namespace quorvan::client_core
