#pragma once

// The local route service's command token, read the one way both the service and its clients
// read it: the environment first, then the named token file, then the service's own token file.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/io_error.hpp"

namespace quorvan::platform {

inline constexpr const char* kIpcTokenVariable = "ZILO_IPC_TOKEN";
inline constexpr const char* kIpcTokenFileVariable = "ZILO_IPC_TOKEN_FILE";
// A token file longer than this is refused rather than read in part.
inline constexpr std::uint64_t kMostIpcTokenFileBytes = 64 * 1024;
inline constexpr std::string_view kIpcTokenFileTooLarge = "IPC token file too large";
inline constexpr std::string_view kIpcTokenNoProgramData = "ProgramData missing";

// An environment variable's value; none when unset or not valid UTF-8.
using IpcTokenEnvironment = std::function<std::optional<std::string>(const char* name)>;
// The process's own environment, read that way.
IpcTokenEnvironment process_ipc_token_environment();

// ZILO_IPC_TOKEN as it is; else the file ZILO_IPC_TOKEN_FILE names; else
// "<ProgramData>/Quorvan/Runtime/ipc.token" ("ProgramData missing" without that variable). A
// file is read whole as UTF-8 and trimmed of Unicode white space; its read failure, content that
// is not UTF-8 ("stream did not contain valid UTF-8") or over the limit included, is the error; a
// named file that fails is not replaced by the service's file. No length rule: each caller
// applies its own.
base::Result<std::string, IoError> load_ipc_token(const IpcTokenEnvironment& environment);

}  // namespace quorvan::platform
