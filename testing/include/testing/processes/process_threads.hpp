#pragma once

// Tests that fork and run ordinary code in the child need a process without other threads: a
// thread holding an allocator lock at the fork leaves the child stuck on it.

#include <cstddef>

namespace quorvan::testing {

// The threads of this process now (from /proc/self/task); 0 when they cannot be counted.
std::size_t thread_count();

}  // namespace quorvan::testing
