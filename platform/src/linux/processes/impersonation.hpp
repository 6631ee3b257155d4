#pragma once

#include "platform/security/caller_identity.hpp"

namespace quorvan::platform::detail {

// Makes the calling thread carry `token` until revert_to_self.
void impersonate_on_this_thread(TokenHandle token);

}  // namespace quorvan::platform::detail
