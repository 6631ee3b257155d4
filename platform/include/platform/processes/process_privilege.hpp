#pragma once

// The debug privilege of the calling thread's token (SeDebugPrivilege), which lets a removal
// inspect and open every process and driver. On this system it is the thread's effective
// CAP_SYS_PTRACE: a token that holds the privilege has it in its permitted set, and enabling or
// disabling it raises or drops it in the effective set of the calling thread only.

#include "base/result.hpp"
#include "platform/win32_error.hpp"

namespace quorvan::platform {

// Whether the privilege is enabled now.
base::Result<bool, Win32Error> debug_privilege_enabled();
// Enables or disables it and returns whether it was enabled before; a token that does not hold
// it cannot enable it (ERROR_NOT_ALL_ASSIGNED).
base::Result<bool, Win32Error> adjust_debug_privilege(bool enable);

}  // namespace quorvan::platform
