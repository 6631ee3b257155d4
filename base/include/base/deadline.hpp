#pragma once

// The clock every wait of this code base is measured on, and the deadline of a wait that has
// none, so that "forever" is spelled one way for threads and coroutines alike.

#include <chrono>

namespace quorvan::base {

using Clock = std::chrono::steady_clock;

// The deadline of a wait that has none: it ends only when it is woken or cancelled.
inline constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

}  // namespace quorvan::base
