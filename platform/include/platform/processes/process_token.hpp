#pragma once

// The elevation of another process's access token: on this system a process runs elevated
// when its effective user is the superuser.

#include <cstdint>
#include <optional>

namespace quorvan::platform {

// None when the process has gone or its token cannot be read.
std::optional<bool> process_token_elevated(std::uint32_t pid);

}  // namespace quorvan::platform
