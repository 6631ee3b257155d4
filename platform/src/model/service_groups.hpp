#pragma once

// Which registered service a service group stands for: the service manager's records under the
// machine root are the registry of names.

#include <cstdint>
#include <optional>

#include "platform/security/caller_identity.hpp"

namespace quorvan::platform {

std::optional<Sid> registered_service_sid_for_group(std::uint32_t gid);

}  // namespace quorvan::platform
