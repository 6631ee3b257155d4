#pragma once

// The shape an installation binding must have before anything is enrolled or attached under it.

#include "api_types/install_bindings.hpp"
#include "base/result.hpp"

namespace quorvan::quorvan_enrollment {

// Account "acct_" and 32 lower-case hexadecimal digits, device 64 lower-case hexadecimal digits,
// registered device a lower-case UUID that is not all zeros, installation not zero, generation
// above 0; else "enrollment binding".
base::Status check_enrollment_binding(const api_types::InstallationBinding& binding);

}  // namespace quorvan::quorvan_enrollment
