#pragma once

#include "api_types/install_bindings.hpp"
#include "base/result.hpp"

namespace quorvan::quorvan_enrollment {

// Accepts only a well-formed enrollment binding: an "acct_" account of 32 lowercase hexadecimal
// digits, a 64-digit lowercase hexadecimal device, a lowercase canonical non-nil registered
// device identifier, a non-zero installation and a generation from 1 to the largest signed
// 64-bit value. Anything else fails with "enrollment binding".
base::Status validate_enrollment_binding(const api_types::InstallationBinding& binding);

}  // namespace quorvan::quorvan_enrollment
