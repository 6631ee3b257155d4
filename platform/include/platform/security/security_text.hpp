#pragma once

// A descriptor's owner and DACL as the system writes them for a reader
// (ConvertSecurityDescriptorToStringSecurityDescriptorW with owner and DACL information): the
// well-known trustees by their two-letter names (SY BA BU IU AU WD LS NS CO), every other by its
// SID text, masks as 0x numbers, flags as their codes.

#include <string>

#include "platform/security/caller_identity.hpp"

namespace quorvan::platform {

std::string owner_and_dacl_sddl(const ObjectSecurity& security);

}  // namespace quorvan::platform
