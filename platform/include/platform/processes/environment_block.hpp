#pragma once

// CreateEnvironmentBlock for the token of another process, without this process's environment:
// the environment that process's account runs with, here the one the process itself was
// started with (/proc/<pid>/environ), which only its own account or the superuser may read.

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/processes/process_identity.hpp"

namespace quorvan::platform {

// One "NAME=value" each. The Win32 error when it cannot be read; fault point
// "CreateEnvironmentBlock".
base::Result<std::vector<std::string>, std::uint32_t> create_environment_block(
    const ProcessHandle& process);

}  // namespace quorvan::platform
