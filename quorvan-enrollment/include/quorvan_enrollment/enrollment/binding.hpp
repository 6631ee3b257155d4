#pragma once

#include <cstdint>
#include <limits>

#include "api_types/pipe/install_bindings.hpp"
#include "base/result.hpp"

namespace quorvan::quorvan_enrollment {

// The generation is stored unsigned but means a signed 64-bit number: values above the signed
// range would read as negative.
inline constexpr std::uint64_t kLargestBindingGeneration =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Accepts only a well-formed enrollment binding: an "acct_" account of 32 lowercase hexadecimal
// digits, a 64-digit lowercase hexadecimal device, a lowercase canonical non-nil registered
// device identifier, a non-zero installation and a generation from 1 to the largest signed
// 64-bit value. Anything else fails with "enrollment binding".
base::Status validate_enrollment_binding(const api_types::InstallationBinding& binding);

}  // namespace quorvan::quorvan_enrollment
