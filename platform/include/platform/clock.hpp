#pragma once

#include <cstdint>
#include <optional>

#include "base/result.hpp"

namespace quorvan::platform {

// Wall-clock whole seconds since 1970; an error when the clock is before 1970.
base::Result<std::uint64_t> unix_now_seconds();

// Milliseconds on the clock that keeps counting while the machine sleeps (the interrupt time);
// none when it cannot be read. Compared with the monotonic clock, which stops during a suspend.
std::optional<std::int64_t> interrupt_time_ms();

}  // namespace quorvan::platform
