#pragma once

#include <cstdint>

#include "base/result.hpp"

namespace quorvan::platform {

// Wall-clock whole seconds since 1970; an error when the clock is before 1970.
base::Result<std::uint64_t> unix_now_seconds();

}  // namespace quorvan::platform
