#pragma once

#include <cstdint>
#include <optional>

namespace quorvan::platform {

// The machine's high-resolution counter, shared by every process of the machine (on Linux the
// monotonic clock in nanoseconds); none when it cannot be read.
std::optional<std::int64_t> read_performance_counter();

}  // namespace quorvan::platform
