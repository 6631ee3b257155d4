#pragma once

// The local route service's command token, found where the service itself reads it (the shared
// reader in platform/ipc_token.hpp) from this process's environment.

#include <string>

#include "base/result.hpp"
#include "platform/ipc_token.hpp"

namespace quorvan::client_core {

using platform::kIpcTokenFileTooLarge;
using platform::kIpcTokenFileVariable;
using platform::kIpcTokenVariable;
using platform::kMostIpcTokenFileBytes;

// The shared reader over this process's environment, its failure as its display text
// ("ProgramData missing", "stream did not contain valid UTF-8", "IPC token file too large", a
// read failure). No length rule: the caller applies its own.
base::Result<std::string> discover_ipc_token();

}  // namespace quorvan::client_core
